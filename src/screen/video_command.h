// Messages to the video thread. The host agent sends them when viewers are
// admitted or leave, and for a viewer's ack, refresh and monitor choice.
// Senders ignore send errors; the video thread holds the only receiver.
#pragma once

#include <cstdint>
#include <variant>

#include "core/channel.h"

namespace lw::screen {

namespace video_command {
struct AddViewer {
  std::uint32_t sid = 0;
  bool operator==(const AddViewer&) const = default;
};
struct RemoveViewer {
  std::uint32_t sid = 0;
  bool operator==(const RemoveViewer&) const = default;
};
struct Ack {
  std::uint32_t sid = 0;
  std::uint32_t seq = 0;
  bool operator==(const Ack&) const = default;
};
// The viewer wants a complete frame.
struct Refresh {
  std::uint32_t sid = 0;
  bool operator==(const Refresh&) const = default;
};
// Carries no sid: one monitor is streamed to every viewer.
struct SelectMonitor {
  std::uint32_t index = 0;
  bool operator==(const SelectMonitor&) const = default;
};
}  // namespace video_command

using VideoCommand =
    std::variant<video_command::AddViewer, video_command::RemoveViewer, video_command::Ack,
                 video_command::Refresh, video_command::SelectMonitor>;

using VideoCommandSender = lw::Sender<VideoCommand>;
using VideoCommandReceiver = lw::Receiver<VideoCommand>;

}  // namespace lw::screen
