// Desktop windows that show the program's pages, and the tray icon. Pages reach
// the program through one global object, window.__LANTERNWICK_IPC__:
//   invoke(command, args) -> Promise of the command's JSON result (rejects with a text)
//   listen(event, handler, {target}) -> Promise of an unlisten function; handler({event, payload})
//     without a target it hears the event when addressed to all windows or to
//     this one; with a window's label, only when addressed to that window
//   emit(event, payload) to all windows, emitTo(window_label, event, payload)
//   label: the calling window's label
// Every call is checked by the access gate with the calling window's label and
// page origin before anything runs. An event reaches a window only while its
// page listens for it (the page itself is not trusted to ignore the rest).
//
// Threads: create(), run() and the window and tray operations belong to the
// thread that runs the toolkit's loop (the "UI thread"); post(), emit() and
// quit() may be called from any thread while the App exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::platform::webview {

// The origin under which the program's own pages are served.
inline constexpr std::string_view kAppScheme = "lanternwick";
inline constexpr std::string_view kAppOrigin = "lanternwick://app";

// Red, green, blue, alpha bytes a pixel, rows top to bottom.
struct RgbaImage {
  std::string pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Page {
  std::string body;
  std::string mime_type;
};
// Answers a request for a path below kAppOrigin ("/index.html?x" as asked).
using PageSource = std::function<Result<Page>(std::string_view path)>;

// Who is calling: the window's label and the calling page's address.
struct Caller {
  std::string window_label;
  std::string page_url;
  bool local = false;  // the page was served by PageSource under kAppOrigin
};

// Decides whether a call may run; the error text goes to the page unchanged.
// `builtin` is true for this layer's own commands ("event.listen", ...), false
// for the program's commands that reach the CommandHandler. `event_target` is
// the window whose events an event command concerns: the label given to
// emit_to or listen, none for every window's (emit, listen without a target).
using AccessGate = std::function<Result<void>(std::string_view command, bool builtin, const Caller& caller,
                                              std::optional<std::string_view> event_target)>;

// Settles one command call exactly once, from any thread. Dropping it unsettled
// rejects the call with "command {name} ended without an answer".
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;  // settles the call it held first
  ~Responder();
  void resolve(std::string result_json);  // a JSON text; "null" for no value
  void reject(std::string error_text);

 private:
  std::shared_ptr<State> state_;
};

struct Call {
  Caller caller;
  std::string command;
  std::string args_json;  // what the page passed, as JSON ("{}" when nothing)
};

// The program's commands. Returns false for a name it does not know (the layer
// then rejects with "command {name} not found"); otherwise it owns the responder.
using CommandHandler = std::function<bool(Call call, Responder& respond)>;

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;      // also names the pages' data folder
  std::string installer_kind;  // "deb", ... or empty for none
};

struct Options {
  AppInfo info;
  PageSource pages;
  AccessGate gate;
  CommandHandler commands;
  // Document-start scripts every page runs after this layer's bridge and before
  // the scripts of the window's own spec.
  std::vector<std::string> page_scripts;
  std::optional<RgbaImage> icon;  // every window's icon
  // Lets WebKit's WebDriver (WebKitWebDriver) drive the windows, and opens the
  // test commands to local pages: "test.inspect" (windows, tray, work area),
  // "test.tray_activate" {id} and "test.close_window" {label} (as the close button).
  bool automation = false;
  // Pages' storage folder; empty: $XDG_DATA_HOME/<identifier> (cache likewise).
  std::string data_dir;
  std::string cache_dir;
  // A link to another site the user followed; default: the user's browser.
  std::function<void(const std::string& url)> open_external;
  // The user asked to close a window (after a hide-on-close window was hidden).
  std::function<void(const std::string& label)> on_close_requested;
  // The stop signals (stop_signals.h) end run() as quit(0) does, from the
  // time create() returns; the program's own stop then follows as after any quit.
  bool quit_on_stop_signals = false;
};

struct WindowSpec {
  std::string label;
  std::string page;  // an application page ("index.html") shown under kAppOrigin
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool visible = true;
  bool resizable = true;
  bool hide_on_close = false;  // closing only hides it ("main")
  std::vector<std::string> init_scripts;  // run last, before the page's own scripts
};

struct TrayItem {
  std::string id;
  std::string label;
};
struct TraySpec {
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_item;
};

// The part of the screen windows may use (panels left out), in logical units.
struct WorkArea {
  int width = 0;
  int height = 0;
};

struct WindowState {
  std::string label;
  std::string title;
  std::string url;
  bool visible = false;
  bool urgent = false;
  int width = 0;
  int height = 0;
};

class App {
 public:
  // Initialises the toolkit on the calling thread, which becomes the UI thread.
  // Fails without a display.
  static Result<std::unique_ptr<App>> create(Options options);
  virtual ~App() = default;

  // Runs the loop until quit(); returns quit()'s code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;                   // any thread
  virtual void post(std::function<void()> work) = 0;  // any thread: runs on the UI thread
  // Addressed to window `target`, or to every window when empty; reaches the
  // pages that listen for it so (see listen above). Any thread.
  virtual void emit(std::string event, std::string payload_json, std::string target = {}) = 0;

  virtual Result<void> open_window(WindowSpec spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<WindowState> windows() const = 0;  // in opening order
  virtual void show(std::string_view label) = 0;      // shown, restored, raised and focused
  virtual void hide(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;     // destroys it, even hide-on-close ones
  virtual void set_title(std::string_view label, std::string_view title) = 0;
  virtual void request_attention(std::string_view label) = 0;  // the urgency hint until focused
  // The work area of the primary monitor (else the first); none without one.
  virtual std::optional<WorkArea> work_area() const = 0;

  // The tray icon with its menu. Without a tray host it logs that once and keeps
  // the menu for test.inspect / test.tray_activate only; pages learn whether
  // the icon is shown from "tray.is_shown".
  virtual void set_tray(TraySpec spec) = 0;
};

}  // namespace lw::platform::webview
