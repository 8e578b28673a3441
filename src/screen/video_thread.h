// The thread "ostrane-video": streams the selected monitor to every admitted
// viewer. It talks to the rest of the host only through its command channel
// and the outgoing server queue, and publishes the streamed monitor's geometry.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/result.h"
#include "screen/monitor_geometry.h"
#include "screen/outgoing.h"
#include "screen/screen_source.h"
#include "screen/video_command.h"

namespace lw::screen {

// How the thread waits between passes; tests may replace it.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Runs the video thread's work on the calling thread: makes the source,
// publishes the first monitor's size, then streams until every command sender
// is gone while no viewer is left. The clock times the pacing, the round trips
// and every timeout.
void video_thread(const ScreenSourceMaker& maker, VideoCommandReceiver commands, OutgoingSender outgoing,
                  SharedMonitorGeometry geometry, const lw::Clock& clock, Sleeper sleep = {});

// The running "ostrane-video" thread and its command sender. The thread ends
// once that sender and all its copies are gone and no viewer is left (or the
// outgoing queue's receiver is gone too); its owner then joins it.
struct VideoThread {
  VideoCommandSender sender;
  std::thread thread;
};

// Starts "ostrane-video". `clock` must outlive the thread. Fails with "spawn
// video thread" when the thread cannot be started.
Result<VideoThread> spawn_video_thread(ScreenSourceMaker maker, OutgoingSender outgoing,
                                       SharedMonitorGeometry geometry, const lw::Clock& clock = lw::system_clock());

}  // namespace lw::screen
