// Messages to the input thread. The host agent's session is the only producer,
// so commands of all viewers are applied in the order it queued them.
#pragma once

#include <cstdint>
#include <variant>

#include "core/byte_budget.h"
#include "core/channel.h"
#include "protocol/messages.h"

namespace lw::screen {

namespace input_command {
// An admitted viewer's mouse_move, mouse_button, wheel, key, text, clipboard or
// special_key. All viewers' input is applied alike; the sid is informative.
struct Input {
  std::uint32_t sid = 0;
  protocol::ViewerInput msg;
  // Its bytes count against the queue's limit until the thread has applied it.
  lw::BudgetTicket ticket;
  bool operator==(const Input& o) const { return sid == o.sid && msg == o.msg; }
};
// A viewer session ended: the thread releases every key and button it holds.
struct ViewerLeft {
  std::uint32_t sid = 0;
  bool operator==(const ViewerLeft&) const = default;
};
}  // namespace input_command

using InputCommand = std::variant<input_command::Input, input_command::ViewerLeft>;

using InputCommandSender = lw::Sender<InputCommand>;
using InputCommandReceiver = lw::Receiver<InputCommand>;

}  // namespace lw::screen
