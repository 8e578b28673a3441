#include "p2p/glib_loop.h"

#include <future>
#include <mutex>
#include <system_error>

#include <gst/gst.h>

#include "platform/thread_name.h"

namespace lw::p2p {

struct GlibLoop::Context {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);

  ~Context() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Quits the loop from inside it, after the work already queued at a higher
  // priority (a quit before the loop runs would be lost; a source is not).
  void quit_after_queued_work() {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_LOW);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(source, context);
    g_source_unref(source);
  }
};

namespace {

std::mutex running_mu;
std::weak_ptr<GlibLoop> running;

// Every connection of the process presents one DTLS certificate, which
// GStreamer makes with the first DTLS element. Its key takes a second or two,
// and ten seconds and more on a machine whose every core is busy:
// made inside a connection's first operation, it used up that operation's time
// limit and the connection failed. Made here, before any operation starts.
void make_dtls_certificate() {
  if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
}

}  // namespace

Result<std::shared_ptr<GlibLoop>> GlibLoop::hold() {
  static std::once_flag gst_once;
  std::call_once(gst_once, [] {
    gst_init(nullptr, nullptr);
    make_dtls_certificate();
  });
  std::lock_guard lock(running_mu);
  if (auto loop = running.lock()) return loop;
  try {
    std::shared_ptr<GlibLoop> loop(new GlibLoop());
    running = loop;
    return loop;
  } catch (const std::system_error& e) {
    return fail(std::string("the WebRTC engine's thread does not start: ") + e.what());
  }
}

GlibLoop::GlibLoop() : context_(std::make_unique<Context>()) {
  // The thread owns the context before anyone may queue work on it: work
  // queued on a context nobody owns would run on the caller instead.
  std::promise<void> owned;
  auto ready = owned.get_future();
  thread_ = std::jthread([c = context_.get(), &owned](std::stop_token stop) {
    platform::set_current_thread_name("lw-glib");
    g_main_context_acquire(c->context);
    g_main_context_push_thread_default(c->context);
    owned.set_value();
    {
      std::stop_callback quit(stop, [c] { c->quit_after_queued_work(); });
      g_main_loop_run(c->loop);
    }
    g_main_context_pop_thread_default(c->context);
    g_main_context_release(c->context);
  });
  ready.wait();
}

GlibLoop::~GlibLoop() {
  thread_.request_stop();
  thread_.join();
  // Work queued after the quit runs here: nothing else will run it.
  g_main_context_acquire(context_->context);
  while (g_main_context_iteration(context_->context, FALSE)) {
  }
  g_main_context_release(context_->context);
}

void GlibLoop::invoke(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GlibLoop::attach(void* gsource) { g_source_attach(static_cast<GSource*>(gsource), context_->context); }

}  // namespace lw::p2p
