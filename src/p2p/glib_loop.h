// The one GLib main-loop thread of the WebRTC engine. GStreamer is initialised
// once, on first use; pipelines are built and torn down on this thread so that
// no Asio thread ever blocks in a state change.
#pragma once

#include <functional>

namespace lw::p2p {

// Initialises GStreamer and starts the GLib thread (once; later calls return at once).
void ensure_gstreamer();

// Runs `fn` on the GLib thread (started on first use) and returns at once.
void run_on_glib(std::function<void()> fn);

// Attaches a GLib source (e.g. a bus watch) to the engine's main context.
void attach_to_glib(void* gsource);

}  // namespace lw::p2p
