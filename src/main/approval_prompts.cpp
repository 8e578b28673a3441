#include "main/approval_prompts.h"

#include <algorithm>

#include "core/log.h"
#include "core/utf8.h"

namespace lw::cli {

namespace {

// The address is the server's text: escaped as the log shows it.
std::string who(const host::status::ApprovalRequest& r) {
  return lw::printable(r.ip) + " (session " + std::to_string(r.sid) + ")";
}

}  // namespace

ApprovalPrompts::ApprovalPrompts(host::CommandSender commands, Say say)
    : commands_(std::move(commands)), say_(std::move(say)) {}

void ApprovalPrompts::on_request(const host::status::ApprovalRequest& request) {
  waiting_.push_back(request);
  if (waiting_.size() == 1) ask_front();
}

void ApprovalPrompts::on_ended(std::uint32_t sid) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& r) { return r.sid == sid; });
  if (it == waiting_.end()) return;
  const bool was_asked = it == waiting_.begin();
  if (was_asked) say_("The request from " + who(*it) + " is no longer waiting; it was not answered.");
  waiting_.erase(it);
  if (was_asked && !waiting_.empty()) ask_front();
}

void ApprovalPrompts::on_answer(std::string_view line) {
  if (waiting_.empty()) {
    say_("No request is waiting for an answer.");
    return;
  }
  const auto request = waiting_.front();
  waiting_.pop_front();
  const bool accept = is_yes(line);
  commands_.send(host::command::Respond{request.sid, accept});
  say_(std::string(accept ? "Accepted " : "Declined ") + who(request) + ".");
  if (!waiting_.empty()) ask_front();
}

std::optional<std::uint32_t> ApprovalPrompts::asking() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().sid;
}

void ApprovalPrompts::ask_front() { say_("Accept the viewer at " + who(waiting_.front()) + "? [y/N]"); }

bool is_yes(std::string_view answer) {
  answer = lw::utf8::trim(answer);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace lw::cli
