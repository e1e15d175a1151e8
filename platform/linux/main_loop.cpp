#include "platform/main_loop.h"

#include <cstdlib>
#include <utility>

#include <glib.h>

namespace sarvo::platform {
namespace {

gboolean on_timeout(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run_main_loop(std::chrono::milliseconds tick, std::function<void()> on_tick) {
  // Lives as long as the loop, which is the rest of the process.
  auto* handler = new std::function<void()>(std::move(on_tick));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  (*handler)();
  g_timeout_add(static_cast<guint>(tick.count()), on_timeout, handler);
  g_main_loop_run(loop);
  // Nothing quits the loop; were it to end, the process ends with it.
  std::_Exit(0);
}

}  // namespace sarvo::platform
