// The one way the core, the service and the window stop on a failed internal
// invariant: such a failure is a bug, and carrying on would act on a state no
// code was written for. Any thread may call it; it allocates nothing.
#pragma once

#include <string_view>

namespace sarvo::core {

// Writes `text` and a line break to stderr, then aborts the process.
[[noreturn]] void fail_invariant(std::string_view text);

}  // namespace sarvo::core
