#include "ui/src/window_main.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "core/src/paths.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "syncd/src/pipe_transport.h"
#include "syncd/src/tray_icon.h"
#include "ui/src/frame_logic.h"
#include "ui/src/key_pacer.h"
#include "ui/src/pipe_client.h"
#include "ui/src/service_start.h"
#include "ui/src/screens_account.h"
#include "ui/src/screens_folders.h"
#include "ui/src/screens_ignore.h"
#include "ui/src/screens_signin.h"
#include "ui/src/screens_status.h"
#include "ui/src/theme.h"
#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

using namespace std::chrono_literals;

constexpr int kWindowWidth = 940;
constexpr int kWindowHeight = 640;
constexpr int kMinWidth = 780;
constexpr int kMinHeight = 540;
constexpr double kRepaintSeconds = 0.3;
constexpr std::string_view kRaiseLine = "raise";
constexpr std::string_view kOutdatedNotice =
    "Sarvo was updated, but the old background service is still running. Quit Sarvo from its tray "
    "icon, then open it again.";

// The lock and the per-window socket share this name.
std::string window_instance_name() { return "sarvo-ui-" + core::instance_id(); }

// ---- Single instance ----

// Accepts raise requests from later copies on the per-window socket and
// hands them to the GUI thread: the window calls may only run there.
class RaiseListener {
 public:
  explicit RaiseListener(platform::LocalListener listener) : listener_(std::move(listener)) {
    thread_ = std::thread([this] { run(); });
  }
  RaiseListener(const RaiseListener&) = delete;
  RaiseListener& operator=(const RaiseListener&) = delete;
  ~RaiseListener() {
    stop_ = true;
    thread_.join();
  }

  // Starts waking the GUI loop once it exists (glfwInit has run).
  void wake_gui() { gui_ready_ = true; }
  [[nodiscard]] bool take_raise() { return raise_.exchange(false); }

 private:
  void run() {
    while (!stop_) {
      auto accepted = listener_.accept(200ms);
      if (!accepted) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      if (!*accepted) continue;
      platform::LocalSocket connection = std::move(**accepted);
      auto line = connection.read_line(64, 1000ms);
      if (!line) continue;
      std::string_view text = *line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      if (text != kRaiseLine) continue;
      raise_ = true;
      if (gui_ready_) glfwPostEmptyEvent();
      (void)connection.send_all("ok\n", 1000ms);
    }
  }

  platform::LocalListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gui_ready_{false};
  std::atomic<bool> raise_{false};
  std::thread thread_;  // started last, once the members it reads exist
};

// Asks the first window to come forward; whether it answers does not matter.
void ask_first_to_raise(const std::string& name) {
  auto connection = connect_pipe(name, 2000ms);
  if (!connection) return;
  if (!connection->send_all(std::string(kRaiseLine) + "\n", 2000ms)) return;
  connection->shutdown_write();
  (void)connection->read_line(64, 2000ms);
}

// ---- Trace for tests ----

bool trace_enabled() { return platform::get_env("SARVO_UI_TRACE") == "1"; }

// ---- Drawing ----

struct Frame {
  GLFWwindow* window = nullptr;
  bool trace = false;
  std::optional<TraceView> traced;
};

void side_panel_begin(float width, ImVec2 padding) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, colour::kSideColumn.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::BeginChild("##side", ImVec2(width, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding |
                                                           ImGuiWindowFlags_NoScrollbar);
}

void side_panel_end() {
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void go_to(AppState& state, Screen screen) {
  state.banner.reset();
  state.confirm_stop = false;
  if (screen == Screen::FoldersScreen) {
    state.pending_confirmation.reset();
    state.web_tree.reset();
    state.web_tree_error.reset();
    state.web_tree_requested = false;
  }
  state.screen = screen;
}

void draw_navigation(AppState& state) {
  ImGui::Dummy(ImVec2(8, 22));
  ImGui::SameLine(0, 0);
  draw_logo(22);
  ImGui::SameLine(0, 2);
  draw_wordmark(16);
  ImGui::Dummy(ImVec2(0, 26));

  const bool has_folder = state.snapshot.saved_path.has_value();
  struct Item {
    const char* text;
    Screen screen;
    bool shown;
  };
  const Item items[] = {
      {"Status", Screen::StatusScreen, has_folder},
      {"Folders", Screen::FoldersScreen, true},
      {"Files to leave out", Screen::LeaveOutScreen, has_folder},
      {"Account", Screen::AccountScreen, true},
  };
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  for (const auto& item : items) {
    if (!item.shown) continue;
    if (nav_item(item.text, state.screen == item.screen)) go_to(state, item.screen);
  }
  ImGui::PopStyleVar();

  // The version, with the outdated-service notice above it, grows up from
  // the bottom of the column.
  const float wrap = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(font(Face::Regular, kSmallSize));
  float height = ImGui::GetTextLineHeight() + 8;
  const bool outdated = service_outdated(state);
  if (outdated) height += ImGui::CalcTextSize(kOutdatedNotice.data(), nullptr, false, wrap).y + 6;
  ImGui::PopFont();
  const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y;
  if (ImGui::GetCursorPosY() < bottom - height) ImGui::SetCursorPosY(bottom - height);
  if (outdated) {
    styled_text(std::string(kOutdatedNotice), Face::Regular, kSmallSize, colour::kAmber);
    ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  }
  styled_text(fmt::format("Version {}", kVersion), Face::Regular, kSmallSize, colour::kMuted);
}

void draw_screen_body(AppState& state) {
  switch (state.screen) {
    case Screen::SignInScreen: draw_sign_in_screen(state); break;
    case Screen::TwoStepScreen: draw_two_step_screen(state); break;
    case Screen::NotRunningScreen: draw_not_running_screen(state); break;
    case Screen::StatusScreen: draw_status_screen(state); break;
    case Screen::AccountScreen: draw_account_screen(state); break;
    case Screen::FoldersScreen: folders_screen(state); break;
    case Screen::LeaveOutScreen: leave_out_screen(state); break;
  }
}

void draw_central(AppState& state) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float width = std::min(screen_width(state.screen), std::max(avail - 48.0f, 200.0f));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - width) / 2, 0.0f));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, has_brand_column(state.screen) ? 70.0f : 28.0f));
  ImGui::PushFont(font(Face::Medium, kHeadingSize));
  ImGui::TextUnformatted(std::string(screen_title(state.screen, state.snapshot)).c_str());
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 14));
  ImGui::BeginChild("##content", ImVec2(width, 0), false);
  draw_screen_body(state);
  if (state.banner) {
    ImGui::Dummy(ImVec2(0, 12));
    styled_text(*state.banner, Face::Regular, 13, colour::kBanner);
  }
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::EndChild();
  ImGui::EndGroup();
}

void frame_update(AppState& state, Frame& frame) {
  frame_tick(state, Clock::now());
  if (state.quit_requested) {
    glfwSetWindowShouldClose(frame.window, GLFW_TRUE);
    return;
  }
  // Forget the password as soon as neither sign-in screen is shown.
  keep_password_to_sign_in(state);

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(2);
  if (has_brand_column(state.screen)) {
    side_panel_begin(240, ImVec2(24, 32));
    draw_brand_column();
  } else {
    side_panel_begin(188, ImVec2(12, 22));
    draw_navigation(state);
  }
  side_panel_end();
  ImGui::SameLine(0, 0);
  draw_central(state);
  ImGui::End();
}

void trace_frame(const AppState& state, Frame& frame) {
  if (!frame.trace) return;
  TraceView view = trace_view(state);
  for (const auto& line : trace_lines(frame.traced, view)) std::fprintf(stderr, "trace %s\n", line.c_str());
  std::fflush(stderr);
  frame.traced = std::move(view);
}

void raise_window(GLFWwindow* window) {
  if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
  glfwShowWindow(window);
  glfwFocusWindow(window);
  // A desktop that refuses to hand over the focus at least flags the window.
  glfwRequestWindowAttention(window);
}

std::string last_glfw_error;
bool redraw_requested = true;  // GUI thread only, set by GLFW's refresh callback

// FNV-1a over everything the renderer would draw, and the framebuffer size.
std::uint64_t draw_digest(const ImDrawData* data, int width, int height) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(&width, sizeof width);
  mix(&height, sizeof height);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(&cmd.TextureId, sizeof cmd.TextureId);
      mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
      mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
      mix(&cmd.ElemCount, sizeof cmd.ElemCount);
    }
  }
  return h;
}

void record_glfw_error(int code, const char* description) {
  last_glfw_error = fmt::format("GlfwError {{ code: {:#x}, description: \"{}\" }}", code,
                                description ? description : "");
}

int fail(std::string_view what) {
  std::fprintf(stderr, "Error: %.*s%s%s\n", static_cast<int>(what.size()), what.data(),
               last_glfw_error.empty() ? "" : ": ", last_glfw_error.c_str());
  return 1;
}

// Keys and characters wait here and reach the toolkit a frame at a time (GLFW
// calls back on the GUI thread only).
KeyPacer key_pacer;

void queue_key(GLFWwindow*, int key, int scancode, int action, int mods) {
  key_pacer.push({InputEvent::Kind::key, key, scancode, action, mods, 0});
}
void queue_character(GLFWwindow*, unsigned codepoint) {
  key_pacer.push({InputEvent::Kind::character, 0, 0, 0, 0, codepoint});
}

void hand_over_input(GLFWwindow* window) {
  for (const InputEvent& e : key_pacer.take_frame()) {
    if (e.kind == InputEvent::Kind::key) {
      ImGui_ImplGlfw_KeyCallback(window, e.key, e.scancode, e.action, e.mods);
    } else {
      ImGui_ImplGlfw_CharCallback(window, e.codepoint);
    }
  }
}

int run_window(RaiseListener* raise) {
  glfwSetErrorCallback(record_glfw_error);
  if (!glfwInit()) return fail("the window system could not start");
  if (raise) raise->wake_gui();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Sarvo");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "sarvo-ui");
  GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, "Sarvo", nullptr, nullptr);
  if (window == nullptr) {
    const int code = fail("the window could not be created");
    glfwTerminate();
    return code;
  }
  glfwSetWindowSizeLimits(window, kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  std::vector<std::uint8_t> icon_pixels = syncd::draw_tray_icon();
  GLFWimage icon{syncd::kTrayIconSize, syncd::kTrayIconSize, icon_pixels.data()};
  glfwSetWindowIcon(window, 1, &icon);
  glfwMakeContextCurrent(window);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing of the layout is kept
  float scale_x = 1, scale_y = 1;
  glfwGetWindowContentScale(window, &scale_x, &scale_y);
  install_theme(scale_x);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  // In place of the toolkit's own key and character callbacks, which it
  // would otherwise apply all at once at the next frame.
  glfwSetKeyCallback(window, queue_key);
  glfwSetCharCallback(window, queue_character);

  // Exposed or resized: what is on screen must be drawn again.
  glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { redraw_requested = true; });
  std::uint64_t last_digest = 0;

  auto state = make_app_state();
  poll_status(*state);
  Frame frame{window, trace_enabled(), std::nullopt};
  while (!glfwWindowShouldClose(window)) {
    if (raise && raise->take_raise()) raise_window(window);
    hand_over_input(window);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    frame_update(*state, frame);
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    // An idle window lays out the same picture every 300 ms: drawing it
    // again would only cost CPU (all of it with a software renderer).
    const std::uint64_t digest = draw_digest(ImGui::GetDrawData(), w, h);
    if (digest != last_digest || redraw_requested) {
      redraw_requested = false;
      last_digest = digest;
      glViewport(0, 0, w, h);
      const ImVec4 clear = colour::kPanel.vec4();
      glClearColor(clear.x, clear.y, clear.z, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
    trace_frame(*state, frame);
    // The renderer has its copy of the font atlas since the first frame; the
    // pixels kept for it here are several MiB.
    if (ImGui::GetIO().Fonts->TexPixelsAlpha8 || ImGui::GetIO().Fonts->TexPixelsRGBA32) {
      ImGui::GetIO().Fonts->ClearTexData();
    }
    // Answers of workers and the times shown are picked up within 300 ms;
    // input still waiting for its frame goes on at once.
    if (key_pacer.pending()) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(kRepaintSeconds);
    }
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace

int window_main() {
  platform::ignore_sigpipe();
  const std::string name = window_instance_name();
  const auto folder = syncd::pipe_folder();
  auto lock = platform::InstanceLock::try_acquire(folder, name);
  if (!lock && lock.error().kind == platform::LocalSocketError::Kind::Held) {
    ask_first_to_raise(name);
    return 0;
  }
  // Without the lock or the socket this is still the first window; it just
  // cannot be raised by a later one.
  std::optional<RaiseListener> raise;
  if (lock) {
    if (auto listener = platform::LocalListener::listen(folder, name)) raise.emplace(std::move(*listener));
  }
  ensure_service();
  return run_window(raise ? &*raise : nullptr);
}

}  // namespace sarvo::ui
