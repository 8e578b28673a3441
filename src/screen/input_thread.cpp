#include "screen/input_thread.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "platform/thread_name.h"

namespace lw::screen {

void input_loop(InputCommandReceiver& commands, InputHandler& handler, std::stop_token stop) {
  while (!stop.stop_requested()) {
    RecvStatus status{};
    auto command = commands.recv_for(kInputReceiveWait, &status);
    // Looked at on every wake-up, whatever woke the thread.
    handler.poll_clipboard_if_due();
    if (status == RecvStatus::Closed) return;
    if (command) handler.apply(*command);
  }
}

InputThread spawn_input_thread(InputBackends backends, SharedMonitorGeometry geometry,
                               OutgoingSender outgoing, SharedActiveSids active_sids,
                               const Clock& clock) {
  auto [sender, receiver] = lw::channel<InputCommand>();
  auto body = [receiver = std::move(receiver), backends = std::move(backends), geometry = std::move(geometry),
               outgoing = std::move(outgoing), active_sids = std::move(active_sids),
               &clock](std::stop_token stop) mutable {
    platform::set_current_thread_name("ostrane-input");
    InputHandler handler(std::move(backends), std::move(geometry), std::move(outgoing), std::move(active_sids),
                         clock);
    input_loop(receiver, handler, stop);
    // The handler's end releases what is held; the injector's end releases the rest.
  };
  try {
    return InputThread{std::move(sender), std::jthread(std::move(body))};
  } catch (const std::system_error& e) {
    // The host cannot work without its input thread.
    lw::logger("ostrane_host::input")->critical("spawn input thread: {}", e.what());
    std::abort();
  }
}

}  // namespace lw::screen
