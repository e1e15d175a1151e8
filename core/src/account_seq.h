// The account's change sequence number, storage lock and wipe time, as one
// small request asks for them before a sync pass: GET /api/v1/seq, falling
// back to the account record (GET /api/v1/me) where a server has no such
// endpoint. The service's runner polls it every turn; the console client
// reads it once so that its pass knows when the account was last emptied.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/http_agent.h"

namespace sarvo::core {

struct AccountSeq {
  std::uint64_t seq = 0;
  bool locked = false;          // over the storage limit: nothing may change
  std::uint64_t wiped_at = 0;   // when the account was last emptied; 0 from the fallback
};

// None when neither answer could be used: a body that is not JSON, an error
// status other than 404 from /seq, a failed fallback, or no answer at all.
// A /seq answer without a non-negative "seq", or its 404, asks /me, whose
// "seq" (0 when absent) comes with wiped_at 0 and no lock. Nothing is logged.
[[nodiscard]] std::optional<AccountSeq> poll_account_seq(const ApiClient& client);

}  // namespace sarvo::core
