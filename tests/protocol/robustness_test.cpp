// Every reader refuses truncated, mutated and random input without crashing,
// and whatever it does accept encodes and reads back to the same message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/frame.h"

namespace lw::protocol {
namespace {

template <class V, class Decode>
void check_stable(Decode decode, std::string_view text) {
  auto first = decode(text);
  if (!first.ok()) {
    EXPECT_FALSE(first.error().empty());
    return;
  }
  auto again = decode(encode(*first));
  ASSERT_TRUE(again.ok()) << again.error() << " for " << encode(*first);
  EXPECT_EQ(*again, *first);
}

void feed_every_decoder(std::string_view text) {
  check_stable<HostToServer>(decode_host_to_server, text);
  check_stable<ServerToHost>(decode_server_to_host, text);
  check_stable<ServerToViewer>(decode_server_to_viewer, text);
  check_stable<ViewerControl>(decode_viewer_control, text);
  check_stable<ViewerInput>(decode_viewer_input, text);
  check_stable<HostEvent>(decode_host_event, text);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  auto frame = decode_binary_frame({data, text.size()});
  (void)frame;
  auto split = split_sid_prefix({data, text.size()});
  (void)split;
}

std::vector<std::string> seeds() {
  namespace he = host_event;
  return {
      encode(HostToServer{host_to_server::ToViewer{
          7, he::Monitors{{{0, "A \"screen\"", 1920, 1080, true}, {1, "B", 800, 600, false}}, 1}}}),
      encode(HostToServer{host_to_server::Register{std::nullopt, "k", "n", "o", "v"}}),
      encode(HostToServer{host_to_server::Challenge{1, "s", "n", true}}),
      encode(ServerToHost{server_to_host::FromViewer{3, viewer_input::Key{"KeyA", "a", true}}}),
      encode(ServerToHost{server_to_host::Auth{3, "p", "q"}}),
      encode(ServerToViewer{server_to_viewer::Host{he::HostOptions{true, true, true, true, "e"}}}),
      encode(ViewerControl{viewer_control::Auth{"p", std::nullopt}}),
      encode(ViewerInput{viewer_input::MouseMove{-1, 2}}),
      encode(HostEvent{he::Stats{29.5f, 65, 1200}}),
      R"({"x":[1,{"y":"\u00e9\ud83d\ude00"}],"t":"refresh","z":-1.5e-3})",
  };
}

// Every seed is one JSON object, so none of its proper prefixes is a message.
TEST(Robustness, TruncatedInputIsRefused) {
  for (const std::string& seed : seeds()) {
    for (std::size_t n = 0; n < seed.size(); ++n) {
      const std::string cut = seed.substr(0, n);
      const bool accepted[] = {decode_host_to_server(cut).ok(),  decode_server_to_host(cut).ok(),
                               decode_server_to_viewer(cut).ok(), decode_viewer_control(cut).ok(),
                               decode_viewer_input(cut).ok(),     decode_host_event(cut).ok()};
      for (bool a : accepted) EXPECT_FALSE(a) << cut;
    }
  }
}

TEST(Robustness, MutatedAndRandomInputNeverCrashes) {
  std::mt19937 rng(20261214);  // fixed seed: failures reproduce
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string json_chars = "{}[]\":,tf0123456789-+.eE\\u nul \t\r\n\"t\"";
  std::uniform_int_distribution<std::size_t> json_char(0, json_chars.size() - 1);
  for (const std::string& seed : seeds()) {
    for (int round = 0; round < 400; ++round) {
      std::string text = seed;
      const int edits = 1 + round % 4;
      for (int e = 0; e < edits; ++e) {
        std::uniform_int_distribution<std::size_t> at(0, text.size());
        const std::size_t pos = at(rng);
        switch (rng() % 3) {
          case 0: if (pos < text.size()) text[pos] = static_cast<char>(byte(rng)); break;
          case 1: text.insert(pos, 1, json_chars[json_char(rng)]); break;
          default: if (pos < text.size()) text.erase(pos, 1); break;
        }
      }
      feed_every_decoder(text);
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 64, '\0');
    for (char& c : text) c = static_cast<char>(round % 2 ? byte(rng) : json_chars[json_char(rng)]);
    feed_every_decoder(text);
  }
}

}  // namespace
}  // namespace lw::protocol
