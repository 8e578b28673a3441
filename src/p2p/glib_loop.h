// The GLib main-loop thread of the WebRTC engine. Pipelines are built and torn
// down on it so that no Asio thread ever blocks in a state change.
//
// It runs while someone holds it: every peer connection (and each of its data
// channels) does. The last holder to let go stops the loop once the work
// queued on it has run, and joins its thread. Holders are never released on
// the loop's own thread or on GStreamer's threads: callbacks there keep only
// weak references.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/result.h"

namespace lw::p2p {

class GlibLoop {
 public:
  // The running loop; one is started (and GStreamer initialised, once per
  // process) when none runs.
  static Result<std::shared_ptr<GlibLoop>> hold();
  ~GlibLoop();
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  // Runs `fn` on the loop's thread; returns at once (runs it at once when
  // called there).
  void invoke(std::function<void()> fn);
  // Attaches a GLib source (e.g. a bus watch) to the loop's context.
  void attach(void* gsource);

 private:
  GlibLoop();
  struct Context;
  std::unique_ptr<Context> context_;
  std::jthread thread_;
};

}  // namespace lw::p2p
