#include "p2p/glib_loop.h"

#include <mutex>
#include <thread>

#include <gst/gst.h>

#include "platform/thread_name.h"

namespace lw::p2p {

namespace {

struct GlibThread {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  GlibThread() {
    gst_init(nullptr, nullptr);
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    // Lives for the whole process: pipelines may still be closing at exit.
    std::thread([this] {
      platform::set_current_thread_name("lw-glib");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
    }).detach();
  }
};

GlibThread& glib_thread() {
  static GlibThread* t = new GlibThread();  // never destroyed: see above
  return *t;
}

}  // namespace

void ensure_gstreamer() { glib_thread(); }

void attach_to_glib(void* gsource) { g_source_attach(static_cast<GSource*>(gsource), glib_thread().context); }

void run_on_glib(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      glib_thread().context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace lw::p2p
