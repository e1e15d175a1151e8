// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications, via libnotify), sent as the application
// "Sarvo" with no actions. Each call is a synchronous exchange on the session
// bus, bounded by its time-out. Safe from any thread: calls take turns.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace sarvo::platform {

// True when the server renders markup in the body ("body-markup"); false
// when it does not, or when no server answers.
[[nodiscard]] bool notification_body_markup();

// Shows one notification; the summary is plain text, the body is sent as given
// (escape it first when the server renders markup). Both must be UTF-8.
// Error: the library's or the bus's text, e.g. when no server runs.
[[nodiscard]] std::expected<void, std::string> show_notification(std::string_view summary,
                                                                 std::string_view body);

}  // namespace sarvo::platform
