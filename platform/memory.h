// Handing memory the process no longer uses back to the system.
#pragma once

namespace sarvo::platform {

// Returns freed heap pages to the system, so that memory released by one step
// (a sync pass's trees, say) does not stay counted against the process while
// the next step allocates its own. Cheap when there is little to return.
void release_free_memory();

}  // namespace sarvo::platform
