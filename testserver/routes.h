// The server API under /api/v1 (and the pre-signed transfer addresses): turns one
// request into one reply, reading bodies strictly and leaving every decision on
// state to the Store. Called by the HTTP layer from any worker thread.
#pragma once

#include <mutex>

#include "testserver/store.h"
#include "testserver/transfer.h"
#include "testserver/types.h"
#include "testserver/wire.h"

namespace sarvo::testserver {

// Server-wide answer modes that tests switch: the changes feed and /seq.
class Modes {
 public:
  void set_feed(FeedSettings f);
  [[nodiscard]] FeedSettings feed() const;
  void set_seq(SeqMode m);
  [[nodiscard]] SeqMode seq() const;

 private:
  mutable std::mutex mu_;
  FeedSettings feed_;               // guarded by mu_
  SeqMode seq_ = SeqMode::Normal;   // guarded by mu_
};

// The endpoints, as one table of method, path and handler.
class Api {
 public:
  Api(Store& store, Transfers& transfers, Modes& modes, Clock& clock);

  // Never throws; a request it cannot make sense of gets a 400.
  // May move the body out of `in` (chunk bytes are not copied).
  [[nodiscard]] Reply handle(Incoming& in);

 private:
  Reply route(Incoming& in);

  Store& store_;
  Transfers& transfers_;
  Modes& modes_;
  Clock& clock_;
};

}  // namespace sarvo::testserver
