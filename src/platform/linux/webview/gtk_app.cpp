#include "platform/linux/webview/gtk_app.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/linux/webview/bridge_script.h"
#include "platform/linux/webview/gtk_tray.h"
#include "platform/stop_signals.h"

namespace lw::platform::webview {
namespace {

// Ordered: replies and events reach the page with their members in the order
// the program wrote them.
using json = nlohmann::ordered_json;

auto log() { return lw::logger("lanternwick::webview"); }

constexpr std::size_t kMaxCallBytes = 16u << 20;  // one call's JSON from a page
constexpr unsigned kMaxListeners = 1024;          // event listeners of one page

std::string app_uri(std::string_view page) {
  std::string uri(kAppOrigin);
  if (page.empty() || page.front() != '/') uri += '/';
  uri += page;
  return uri;
}

std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Runs work posted from any thread on the UI thread's (default) main context,
// always later, never inside the caller (also when the caller is the UI thread).
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
void post_to_ui(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// ---- the custom scheme: the program's pages ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  Result<Page> page = fail("not an application address");
  if (is_app_uri(uri) && app->options().pages) {
    std::string path = uri.substr(kAppOrigin.size());
    page = app->options().pages(path.empty() ? "/" : path);
  }
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation: only our own pages; links to sites go to the user's browser ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
                      uri.rfind(std::string("blob:") + std::string(kAppOrigin) + "/", 0) == 0)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  const bool web_link = uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0 || uri.rfind("mailto:", 0) == 0;
  const bool by_user = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                       webkit_navigation_action_is_user_gesture(action);
  if (web_link && by_user) {
    log()->info("window {}: opening {} in the browser", entry->spec.label, lw::printable(uri));
    if (entry->app->options().open_external) {
      entry->app->options().open_external(uri);
    } else {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        log()->warn("cannot open {} in the browser: {}", lw::printable(uri), error ? error->message : "unknown");
        g_clear_error(&error);
      }
    }
  } else {
    log()->info("window {}: navigation to {} refused", entry->spec.label, lw::printable(uri));
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- downloads: into the user's download folder under a free name ----

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path dir = folder ? std::filesystem::path(folder) : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::string name = std::filesystem::path(suggested && *suggested ? suggested : "download").filename().string();
  if (name.empty() || name == "." || name == "..") name = "download";
  std::filesystem::path target = dir / name;
  std::filesystem::path stem = target.stem(), ext = target.extension();
  for (int n = 1; std::filesystem::exists(target) && n < 1000; ++n)
    target = dir / (stem.string() + " (" + std::to_string(n) + ")" + ext.string());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  log()->info("download saved as {}", target.string());
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// ---- windows ----

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  std::string label = entry->spec.label;
  bool hide = entry->spec.hide_on_close;
  if (hide) gtk_widget_hide(widget);
  if (entry->app->options().on_close_requested) entry->app->options().on_close_requested(label);
  return hide ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  entry->app->forget(entry);
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  if (entry->urgent) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    entry->urgent = false;
  }
  return FALSE;
}

// Another page in the window: what the last one listened for is gone with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* entry = static_cast<GtkWindowEntry*>(data);
  entry->listening.clear();
  entry->listeners = 0;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  entry->app->handle_message(entry, value, reply);
  return TRUE;
}

// ---- automation: WebKit's WebDriver drives our windows ----

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkApp*>(data)->view_for_automation();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->options().info.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->options().info.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
  log()->info("automation session {} started", webkit_automation_session_get_id(session));
}

}  // namespace

bool GtkWindowEntry::hears(const std::string& event, const std::string& addressee) const {
  // Listeners without a target hear what is for all windows or for this one.
  if ((addressee.empty() || addressee == spec.label) && listening.contains({event, std::nullopt})) return true;
  return !addressee.empty() && listening.contains({event, addressee});
}

bool is_app_uri(std::string_view uri) {
  return uri.substr(0, kAppOrigin.size()) == kAppOrigin && (uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/');
}

// ---- Responder ----

struct Responder::State {
  std::string command;
  WebKitScriptMessageReply* reply = nullptr;  // touched on the UI thread only
  JSCContext* context = nullptr;
  std::atomic<bool> settled{false};
};

namespace {
void settle(const std::shared_ptr<Responder::State>& state, bool ok, std::string text) {
  json envelope;
  if (ok) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      envelope = {{"ok", false}, {"error", "command " + state->command + " returned no valid JSON"}};
    } else {
      envelope = {{"ok", true}, {"value", std::move(value)}};
    }
  } else {
    envelope = {{"ok", false}, {"error", std::move(text)}};
  }
  std::string reply_text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  post_to_ui([state, reply_text = std::move(reply_text)] {
    JSCValue* value = jsc_value_new_string(state->context, reply_text.c_str());
    webkit_script_message_reply_return_value(state->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(state->reply);
    g_object_unref(state->context);
    state->reply = nullptr;
    state->context = nullptr;
  });
}
}  // namespace

Responder::~Responder() {
  if (state_ && !state_->settled.exchange(true)) settle(state_, false, "command " + state_->command + " ended without an answer");
}
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    Responder dropped(std::move(state_));
    state_ = std::move(other.state_);
  }
  return *this;
}
void Responder::resolve(std::string result_json) {
  if (state_ && !state_->settled.exchange(true)) settle(state_, true, std::move(result_json));
}
void Responder::reject(std::string error_text) {
  if (state_ && !state_->settled.exchange(true)) settle(state_, false, std::move(error_text));
}

// ---- the app ----

Result<std::unique_ptr<App>> App::create(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto app = std::make_unique<GtkApp>(std::move(options));
  auto ready = app->init();
  if (!ready) return std::move(ready).take_error();
  return std::unique_ptr<App>(std::move(app));
}

GtkApp::GtkApp(Options options) : options_(std::move(options)) {}

Result<void> GtkApp::init() {
  const std::string& id = options_.info.identifier;
  std::string data = options_.data_dir, cache = options_.cache_dir;
  if (id.empty() && (data.empty() || cache.empty()))
    log()->warn("no application identifier: pages keep their storage in WebKit's default folder");
  if (data.empty() && !id.empty()) data = std::string(g_get_user_data_dir()) + "/" + id;
  if (cache.empty() && !id.empty()) cache = std::string(g_get_user_cache_dir()) + "/" + id;
  WebKitWebsiteDataManager* manager =
      data.empty() ? webkit_website_data_manager_new(nullptr)
                   : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);

  if (options_.quit_on_stop_signals) {
    for (int signal : stop_signals()) {
      stop_signal_sources_.push_back(g_unix_signal_add(signal, +[](gpointer app) -> gboolean {
        static_cast<GtkApp*>(app)->quit(0);
        return G_SOURCE_CONTINUE;
      }, this));
    }
  }

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    log()->info("automation allowed: WebDriver may drive the windows");
  }
  return ok();
}

GtkApp::~GtkApp() {
  *alive_ = false;
  for (guint source : stop_signal_sources_) g_source_remove(source);
  tray_.reset();
  while (!windows_.empty()) {
    GtkWidget* window = windows_.back()->window;
    gtk_widget_destroy(window);  // its destroy handler forgets the entry
  }
  if (context_) g_object_unref(context_);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

int GtkApp::run() {
  if (quit_requested_) return exit_code_;
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_code_;
}

void GtkApp::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  post_to_ui([this, alive = alive_] {
    if (*alive && running_) gtk_main_quit();
  });
}

void GtkApp::post(std::function<void()> work) { post_to_ui(std::move(work)); }

void GtkApp::emit(std::string event, std::string payload_json, std::string target) {
  json payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) {
    log()->error("event {} not sent: its payload is no valid JSON", lw::printable(event));
    return;
  }
  // Every part as a JSON literal, so no text of theirs can end the script early.
  auto literal = [](const json& j) { return j.dump(-1, ' ', true, json::error_handler_t::replace); };
  std::string script = "window.__LANTERNWICK_IPC__ && window.__LANTERNWICK_IPC__.__deliver(" + literal(event) +
                       ", " + literal(payload) + ", " + (target.empty() ? "null" : literal(target)) + ");";
  post_to_ui([this, alive = alive_, event = std::move(event), script = std::move(script), target = std::move(target)] {
    if (!*alive) return;
    // Only to pages that listen for it: a page is not trusted to drop what is not for it.
    for (auto& entry : windows_)
      if (entry->hears(event, target)) deliver(entry.get(), script);
  });
}

void GtkApp::deliver(GtkWindowEntry* entry, const std::string& script) {
  if (!is_app_uri(view_uri(entry->view))) return;  // events are for our own pages only
  webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

namespace {
// Out of line, so that the sanitizer build's leak suppressions can name it:
// WebKit leaves a few bytes behind for every view it creates.
[[gnu::noinline]] GtkWidget* new_web_view_widget(WebKitWebContext* context, WebKitUserContentManager* scripts,
                                                 bool automation) {
  return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts,
                                 "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
}
}  // namespace

Result<void> GtkApp::open_window(WindowSpec spec) {
  if (spec.label.empty()) return fail("a window needs a label");
  if (find(spec.label)) return fail("a window labelled " + spec.label + " already exists");
  auto entry = std::make_unique<GtkWindowEntry>();
  entry->app = this;
  entry->spec = std::move(spec);
  GtkWindowEntry* e = entry.get();

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  const std::string handler(kMessageHandler);
  g_signal_connect(scripts, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), e);
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, handler.c_str(), nullptr);
  // Document-start scripts, in order: the bridge, the program's page scripts, the window's own.
  std::vector<std::string> sources{bridge_script(e->spec.label)};
  for (const std::string& s : options_.page_scripts) sources.push_back(s);
  for (const std::string& s : e->spec.init_scripts) sources.push_back(s);
  for (const std::string& text : sources) {
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  }

  GtkWidget* view = new_web_view_widget(context_, scripts, options_.automation);
  g_object_unref(scripts);
  e->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(e->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (g_getenv("LANTERNWICK_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), e);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), e);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  e->window = window;
  gtk_window_set_title(GTK_WINDOW(window), e->spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), e->spec.width, e->spec.height);
  gtk_window_set_resizable(GTK_WINDOW(window), e->spec.resizable);
  if (e->spec.min_width || e->spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = e->spec.min_width.value_or(0);
    hints.min_height = e->spec.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options_.icon) {
    if (GdkPixbuf* icon = pixbuf_of(*options_.icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), e);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), e);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), e);
  gtk_widget_show(view);
  if (e->spec.visible) gtk_widget_show(window);
  windows_.push_back(std::move(entry));
  webkit_web_view_load_uri(e->view, app_uri(e->spec.page).c_str());
  return ok();
}

GtkWindowEntry* GtkApp::find(std::string_view label) const {
  for (const auto& entry : windows_)
    if (entry->spec.label == label) return entry.get();
  return nullptr;
}

void GtkApp::forget(GtkWindowEntry* entry) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& e) { return e.get() == entry; });
  if (it != windows_.end()) windows_.erase(it);
}

bool GtkApp::has_window(std::string_view label) const { return find(label) != nullptr; }

std::vector<WindowState> GtkApp::windows() const {
  std::vector<WindowState> out;
  for (const auto& entry : windows_) {
    WindowState s;
    s.label = entry->spec.label;
    const char* title = gtk_window_get_title(GTK_WINDOW(entry->window));
    s.title = title ? title : "";
    s.url = view_uri(entry->view);
    s.visible = gtk_widget_get_visible(entry->window);
    s.urgent = entry->urgent;
    gtk_window_get_size(GTK_WINDOW(entry->window), &s.width, &s.height);
    out.push_back(std::move(s));
  }
  return out;
}

void GtkApp::show(std::string_view label) {
  if (auto* e = find(label)) {
    gtk_window_deiconify(GTK_WINDOW(e->window));
    gtk_widget_show(e->window);
    gtk_window_present(GTK_WINDOW(e->window));
  }
}

void GtkApp::hide(std::string_view label) {
  if (auto* e = find(label)) gtk_widget_hide(e->window);
}

void GtkApp::close(std::string_view label) {
  if (auto* e = find(label)) gtk_widget_destroy(e->window);
}

void GtkApp::set_title(std::string_view label, std::string_view title) {
  if (auto* e = find(label)) gtk_window_set_title(GTK_WINDOW(e->window), std::string(title).c_str());
}

void GtkApp::request_attention(std::string_view label) {
  if (auto* e = find(label)) {
    gtk_window_set_urgency_hint(GTK_WINDOW(e->window), TRUE);
    e->urgent = true;
  }
}

std::optional<WorkArea> GtkApp::work_area() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return WorkArea{area.width, area.height};
}

void GtkApp::set_tray(TraySpec spec) {
  tray_.reset();
  std::string dir = std::string(g_get_user_runtime_dir()) + "/" +
                    (options_.info.identifier.empty() ? std::string("lanternwick") : options_.info.identifier);
  tray_ = std::make_unique<GtkTray>(std::move(spec), options_.info.identifier, dir);
}

WebKitWebView* GtkApp::view_for_automation() {
  // The session's first browsing context is the first window; later ones are new windows.
  if (!main_handed_to_automation_ && !windows_.empty()) {
    main_handed_to_automation_ = true;
    return windows_.front()->view;
  }
  WindowSpec spec;
  spec.label = "automation-" + std::to_string(++automation_windows_);
  spec.page = "index.html";
  spec.title = spec.label;
  if (!open_window(std::move(spec))) return nullptr;
  return windows_.back()->view;
}

// ---- calls from pages ----

void GtkApp::handle_message(GtkWindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<Responder::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder respond(state);

  if (!jsc_value_is_string(value)) {
    respond.reject("malformed call");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (message.size() > kMaxCallBytes) {
    respond.reject("call too large");
    return;
  }
  json parsed = json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
    respond.reject("malformed call");
    return;
  }
  Call call;
  call.command = parsed["command"].get<std::string>();
  state->command = call.command;
  const json args = parsed.contains("args") ? parsed["args"] : json::object();
  call.args_json = args.dump(-1, ' ', false, json::error_handler_t::replace);
  // The window whose events an event command concerns, for the access check
  // (read from the same arguments the command then runs with).
  std::optional<std::string> event_target;
  if (call.command == "event.emit_to" || call.command == "event.listen" || call.command == "event.unlisten") {
    if (auto it = args.find("target"); args.is_object() && it != args.end() && it->is_string())
      event_target = it->get<std::string>();
  }
  call.caller.window_label = entry->spec.label;
  call.caller.page_url = view_uri(entry->view);
  call.caller.local = is_app_uri(call.caller.page_url);

  const bool builtin = call.command.find('.') != std::string::npos;
  const std::string refusal = "Command " + call.command + " not allowed by ACL";
  if (call.command.rfind("test.", 0) == 0) {
    // Test commands exist only while automation is allowed, for our own pages.
    if (!options_.automation || !call.caller.local) {
      respond.reject(refusal);
      return;
    }
  } else if (options_.gate) {
    auto verdict = options_.gate(call.command, builtin, call.caller,
                                 event_target ? std::optional<std::string_view>(*event_target) : std::nullopt);
    if (!verdict) {
      respond.reject(verdict.error());
      return;
    }
  } else if (!call.caller.local) {
    respond.reject(refusal);
    return;
  }
  if (builtin) {
    run_builtin(call, std::move(respond));
    return;
  }
  std::string name = call.command;
  if (!options_.commands || !options_.commands(std::move(call), respond)) respond.reject("command " + name + " not found");
}

void GtkApp::run_builtin(const Call& call, Responder respond) {
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto missing = [&](const char* key) {
    respond.reject("invalid args `" + std::string(key) + "` for command `" + call.command + "`");
  };
  auto target_window = [&]() -> GtkWindowEntry* {
    std::string label = text_arg("label").value_or(call.caller.window_label);
    GtkWindowEntry* e = find(label);
    if (!e) respond.reject("window " + label + " not found");
    return e;
  };
  const std::string& c = call.command;
  const AppInfo& info = options_.info;
  if (c == "app.name") return respond.resolve(json(info.name).dump());
  if (c == "app.version") return respond.resolve(json(info.version).dump());
  if (c == "app.identifier") return respond.resolve(json(info.identifier).dump());
  if (c == "app.installer_kind")
    return respond.resolve(info.installer_kind.empty() ? "null" : json(info.installer_kind).dump());
  if (c == "event.listen" || c == "event.unlisten") {
    auto event = text_arg("event");
    if (!event || event->empty()) return missing("event");
    std::optional<std::string> target;
    if (args.contains("target")) {
      target = text_arg("target");
      if (!target) return missing("target");
    }
    GtkWindowEntry* self = find(call.caller.window_label);
    if (!self) return respond.reject("window " + call.caller.window_label + " not found");
    std::pair key{std::move(*event), std::move(target)};
    if (c == "event.listen") {
      if (self->listeners >= kMaxListeners) return respond.reject("too many event listeners in this page");
      ++self->listening[std::move(key)];
      ++self->listeners;
    } else if (auto it = self->listening.find(key); it != self->listening.end()) {
      --self->listeners;
      if (--it->second == 0) self->listening.erase(it);
    }
    return respond.resolve("null");
  }
  if (c == "event.emit" || c == "event.emit_to") {
    auto event = text_arg("event");
    if (!event || event->empty()) return missing("event");
    std::string target;
    if (c == "event.emit_to") {
      auto t = text_arg("target");
      if (!t || t->empty()) return missing("target");
      target = *t;
    }
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    emit(*event, payload.dump(), target);
    return respond.resolve("null");
  }
  if (c == "tray.is_shown") return respond.resolve(tray_ && tray_->shown() ? "true" : "false");
  if (c == "window.labels") {
    json labels = json::array();
    for (const auto& e : windows_) labels.push_back(e->spec.label);
    return respond.resolve(labels.dump());
  }
  if (c == "window.inner_size") {
    if (auto* e = target_window()) {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(e->view), &a);
      respond.resolve(json{{"width", a.width}, {"height", a.height}}.dump());
    }
    return;
  }
  if (c == "window.is_visible") {
    if (auto* e = target_window()) respond.resolve(gtk_widget_get_visible(e->window) ? "true" : "false");
    return;
  }
  if (c == "window.title") {
    if (auto* e = target_window()) {
      const char* title = gtk_window_get_title(GTK_WINDOW(e->window));
      respond.resolve(json(title ? title : "").dump());
    }
    return;
  }
  if (c == "test.inspect") {
    json windows = json::array();
    for (const WindowState& w : this->windows())
      windows.push_back({{"label", w.label}, {"title", w.title}, {"url", w.url}, {"visible", w.visible},
                         {"urgent", w.urgent}, {"width", w.width}, {"height", w.height}});
    json tray = nullptr;
    if (tray_) {
      json items = json::array();
      for (const TrayItem& item : tray_->spec().items) items.push_back({{"id", item.id}, {"label", item.label}});
      tray = {{"tooltip", tray_->spec().tooltip}, {"items", items}, {"shown", tray_->shown()}};
    }
    json area = nullptr;
    if (auto a = work_area()) area = {{"width", a->width}, {"height", a->height}};
    return respond.resolve(json{{"windows", windows}, {"tray", tray}, {"work_area", area}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
  }
  if (c == "test.close_window") {
    // What the window manager's close button does.
    auto* e = target_window();
    if (!e) return;
    gtk_window_close(GTK_WINDOW(e->window));
    return respond.resolve("null");
  }
  if (c == "test.tray_activate") {
    auto id = text_arg("id");
    if (!id) return missing("id");
    if (!tray_ || !tray_->activate(*id)) return respond.reject("no tray item " + *id);
    return respond.resolve("null");
  }
  respond.reject("command " + c + " not found");
}

}  // namespace lw::platform::webview
