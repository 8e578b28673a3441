// The approval questions of the headless host, asked on the terminal one at a
// time. An answer always goes to the request whose question is on the screen:
// when that request ends unanswered (it expired, or the viewer left), the
// prompt says so and the next waiting request is asked instead.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/shared_records.h"
#include "host/status.h"

namespace lw::cli {

class ApprovalPrompts {
 public:
  using Say = std::function<void(const std::string&)>;
  ApprovalPrompts(host::CommandSender commands, Say say);

  void on_request(const host::status::ApprovalRequest& request);
  // The request of `sid` was answered elsewhere, expired or its viewer left.
  void on_ended(std::uint32_t sid);
  // One line typed on the terminal.
  void on_answer(std::string_view line);

  // The request whose question is on the screen.
  std::optional<std::uint32_t> asking() const;

 private:
  void ask_front();

  host::CommandSender commands_;
  Say say_;
  std::deque<host::status::ApprovalRequest> waiting_;  // the front one is being asked
};

// "y", "Y", "yes", "Yes" (around white space) accept; anything else declines.
bool is_yes(std::string_view answer);

}  // namespace lw::cli
