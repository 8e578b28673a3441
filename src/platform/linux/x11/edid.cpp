#include "platform/linux/x11/edid.h"

namespace lw::platform::x11 {

namespace {
constexpr std::size_t kBaseBlockSize = 128;
constexpr std::size_t kFirstDescriptor = 54;
constexpr std::size_t kDescriptorSize = 18;
constexpr std::uint8_t kMonitorNameTag = 0xFC;
constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
}  // namespace

std::string edid_monitor_name(std::span<const std::uint8_t> edid) {
  if (edid.size() < kBaseBlockSize) return {};
  for (std::size_t i = 0; i < sizeof kHeader; ++i) {
    if (edid[i] != kHeader[i]) return {};
  }
  for (std::size_t d = 0; d < 4; ++d) {
    auto desc = edid.subspan(kFirstDescriptor + d * kDescriptorSize, kDescriptorSize);
    // Display descriptors (not timings) start with a zero pixel clock.
    if (desc[0] != 0 || desc[1] != 0 || desc[3] != kMonitorNameTag) continue;
    std::string name;
    for (std::size_t i = 5; i < kDescriptorSize && desc[i] != 0x0A; ++i) {
      // The name is ASCII; anything else would make the text invalid.
      if (desc[i] >= 0x20 && desc[i] < 0x7F) name.push_back(static_cast<char>(desc[i]));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::size_t start = name.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : name.substr(start);
  }
  return {};
}

}  // namespace lw::platform::x11
