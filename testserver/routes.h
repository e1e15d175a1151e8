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

class Api {
 public:
  Api(Store& store, Transfers& transfers, Modes& modes, Clock& clock);

  // Never throws; a request it cannot make sense of gets a 400.
  // May move the body out of `in` (chunk bytes are not copied).
  [[nodiscard]] Reply handle(Incoming& in);

 private:
  Reply route(Incoming& in);
  Reply authed(Incoming& in, const std::vector<std::string_view>& seg);
  Reply upload_url(const std::string& email, std::string_view id, const Incoming& in);
  Reply download_urls(const std::string& email, std::string_view id, const Incoming& in);
  Reply batch(const std::string& email, std::string_view id, const nlohmann::json& body, Direction dir);
  Reply blob(const std::optional<std::string>& email, std::string_view id, std::string_view part,
             Incoming& in);
  Reply presigned(std::string_view token, Incoming& in);

  Store& store_;
  Transfers& transfers_;
  Modes& modes_;
  Clock& clock_;
};

}  // namespace sarvo::testserver
