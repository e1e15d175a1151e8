// The window's pipe client: replies read from a scripted service on a real
// socket, failures sorted by kind (only "nothing listens" is not-running), and
// the legacy name tried only while no override is set.
#include "ui/src/pipe_client.h"

#include <gtest/gtest.h>

#include "syncd/src/protocol.h"
#include "tests/ui_rig.h"

namespace sarvo::ui {
namespace {

using platform::LocalSocketError;
using syncd::Request;
using syncd::Response;
using syncd::ExchangeError;
using testing::ScriptedService;
using testing::WindowWorld;

// Used where the command itself does not matter, and as the short timeout that the slower commands
// are measured against.
const Request kStatus{Request::Status{}};

// service_request() takes no socket name, so the base fixture's environment has to lead it to
// pipe_.
class PipeClientTest : public WindowWorld {};

// A reply ends at the first line feed or when the connection closes, and must then be one JSON
// value with at most white space behind it. encode_response() adds no line feed, so the rows add
// their own; ok + "x\n" fails because the x belongs to the same line.
TEST_F(PipeClientTest, RepliesAreReadFromTheFirstLineOnly) {
  const std::string ok = syncd::encode_response(Response{Response::Ok{}});
  struct Case {
    std::string_view name;
    std::string reply;
    std::optional<std::string> error_has;  // none: the reply is ok
  };
  const Case cases[] = {
      {"white space after the value", ok + "  \r\n", std::nullopt},
      {"a second line is never read", ok + "\n{\"result\":\"error\"}\n", std::nullopt},
      {"a line without its line feed", ok, std::nullopt},
      {"a character after the value", ok + "x\n", "trailing characters"},
      {"closed without a reply", "", "connection closed"},
      {"not valid UTF-8", "{\"result\":\"ok\",\"x\":\"\xff\"}\n", "UTF-8"},
      {"an unknown result", "{\"result\":\"maybe\"}\n", "result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new service, so requests() holds this row's traffic alone. The count of one
    // below also shows that a bad reply does not make the client ask again.
    ScriptedService service(pipe_, c.reply);
    auto reply = service_request(kStatus);
    if (!c.error_has) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_TRUE(std::holds_alternative<Response::Ok>(reply->value));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, ClientError::Kind::IoFailure);
      EXPECT_NE(reply.error().message().find(*c.error_has), std::string::npos) << reply.error().message();
    }
    ASSERT_EQ(service.requests().size(), 1u);
    // The request goes out as one encoded line closed by a single line feed.
    EXPECT_EQ(service.requests()[0], syncd::encode_request(kStatus) + "\n");
  }
}

TEST_F(PipeClientTest, TheLegacyNameIsTriedOnlyWithoutAnOverride) {
  const std::string ok = syncd::encode_response(Response{Response::Ok{}}) + "\n";
  ScriptedService legacy(syncd::kLegacyPipeName, ok);

  // Nothing listens under the override, so the client must report that, even though a service is
  // up under the legacy name. The connection count of 0 shows that it was not even tried.
  auto overridden = service_request(kStatus);
  ASSERT_FALSE(overridden);
  EXPECT_EQ(overridden.error().kind, ClientError::Kind::NotRunning);
  EXPECT_EQ(overridden.error().message(), kNotRunningText);
  EXPECT_EQ(legacy.connections(), 0);

  // The override is looked up again for each request, so the same process now reaches the legacy
  // service.
  platform::unset_env("SARVO_PIPE");
  auto reached = service_request(kStatus);
  ASSERT_TRUE(reached) << reached.error().message();
  EXPECT_EQ(legacy.connections(), 1);
}

// The errors are put together by hand, since client_error() needs no socket to sort them. A
// timeout gives the same kind and text whether it came while connecting or while waiting for the
// answer.
TEST(PipeClientErrors, OnlyNothingListeningCountsAsNotRunning) {
  struct Case {
    std::string_view name;
    ExchangeError::Kind stage;
    LocalSocketError::Kind socket;
    ClientError::Kind expected;
    // Left empty where the exact words are not checked; the kind still is.
    std::string_view text;
  };
  const Case cases[] = {
      {"nothing listens", ExchangeError::Kind::Connect, LocalSocketError::Kind::NoServer,
       ClientError::Kind::NotRunning, kNotRunningText},
      {"a full queue that never drained", ExchangeError::Kind::Connect, LocalSocketError::Kind::TimedOut,
       ClientError::Kind::IoFailure, "timed out"},
      {"another user's server", ExchangeError::Kind::Connect, LocalSocketError::Kind::WrongPeer,
       ClientError::Kind::IoFailure, ""},
      {"a name that cannot be a socket", ExchangeError::Kind::Connect, LocalSocketError::Kind::BadName,
       ClientError::Kind::IoFailure, ""},
      {"a folder that is not private", ExchangeError::Kind::Connect, LocalSocketError::Kind::UnsafeFolder,
       ClientError::Kind::IoFailure, ""},
      {"no answer in time", ExchangeError::Kind::Io, LocalSocketError::Kind::TimedOut,
       ClientError::Kind::IoFailure, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeError error;
    error.kind = c.stage;
    error.socket.kind = c.socket;
    const ClientError mapped = client_error(error);
    EXPECT_EQ(mapped.kind, c.expected);
    if (!c.text.empty()) {
      EXPECT_EQ(mapped.message(), c.text);
    }
    if (c.expected == ClientError::Kind::IoFailure) {
      // In these cases something other than a missing service went wrong, so the not-running text
      // would send the user the wrong way.
      EXPECT_NE(mapped.message(), kNotRunningText);
    }
  }
}

TEST(PipeClientTimeouts, StatusIsShortAndSlowCommandsGetLonger) {
  const auto status = request_timeout(kStatus);
  EXPECT_EQ(status, std::chrono::seconds(10));
  // Only the relation to the status timeout is checked, so these limits may change as long as they
  // stay above 10 seconds.
  for (const Request& slow : {Request{Request::Login{}}, Request{Request::Logout{}},
                              Request{Request::ListFolders{}}, Request{Request::Mount{}}}) {
    SCOPED_TRACE(syncd::command_name(slow));
    EXPECT_GT(request_timeout(slow), status);
  }
}

}  // namespace
}  // namespace sarvo::ui
