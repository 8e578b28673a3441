// The terminal's approval questions: an answer goes to the request on screen.
#include "main/approval_prompts.h"

#include <gtest/gtest.h>

#include <vector>

namespace lw::cli {
namespace {

using host::command::Respond;

struct Prompts {
  Prompts() {
    auto [tx, rx] = lw::channel<host::HostCommand>();
    commands = std::move(rx);
    prompts.emplace(std::move(tx), [this](const std::string& line) { said.push_back(line); });
  }
  std::vector<Respond> responses() {
    std::vector<Respond> out;
    while (auto c = commands.try_recv()) out.push_back(std::get<Respond>(*c));
    return out;
  }
  host::CommandReceiver commands;
  std::vector<std::string> said;
  std::optional<ApprovalPrompts> prompts;
};

TEST(ApprovalPrompts, AnAnswerAfterTheShownRequestExpiredGoesToTheNextOne) {
  Prompts p;
  p.prompts->on_request({1, "10.0.0.1"});
  EXPECT_EQ(p.said.back(), "Accept the viewer at 10.0.0.1 (session 1)? [y/N]");
  p.prompts->on_ended(1);  // expired unanswered
  EXPECT_EQ(p.said.back(), "The request from 10.0.0.1 (session 1) is no longer waiting; it was not answered.");
  EXPECT_EQ(p.prompts->asking(), std::nullopt);

  p.prompts->on_request({2, "10.0.0.2"});
  EXPECT_EQ(p.said.back(), "Accept the viewer at 10.0.0.2 (session 2)? [y/N]");
  p.prompts->on_answer("y");
  EXPECT_EQ(p.responses(), (std::vector<Respond>{{2, true}}));
}

TEST(ApprovalPrompts, OneQuestionAtATimeInOrder) {
  Prompts p;
  p.prompts->on_request({1, "a"});
  p.prompts->on_request({2, "b"});
  p.prompts->on_request({3, "c"});
  EXPECT_EQ(p.prompts->asking(), 1u);
  p.prompts->on_ended(2);  // a waiting request that ends is dropped without a word
  EXPECT_EQ(p.said.size(), 1u);
  p.prompts->on_answer(" no ");
  EXPECT_EQ(p.prompts->asking(), 3u);
  EXPECT_EQ(p.said.back(), "Accept the viewer at c (session 3)? [y/N]");
  p.prompts->on_answer("Yes");
  EXPECT_EQ(p.responses(), (std::vector<Respond>{{1, false}, {3, true}}));
  p.prompts->on_answer("y");  // nothing waits: nothing is sent
  EXPECT_EQ(p.said.back(), "No request is waiting for an answer.");
  EXPECT_TRUE(p.responses().empty());
}

}  // namespace
}  // namespace lw::cli
