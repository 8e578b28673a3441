#include "net/http_base_url.h"

#include <gtest/gtest.h>

namespace lw::net {
namespace {

TEST(HttpBaseUrl, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"  wss://relay.example.net/ws/host/ ", "https://relay.example.net"},
      {"ws://10.0.0.2:21118/ws/host", "http://10.0.0.2:21118"},
      {"https://a.example/ws/host/ws/host", "https://a.example/ws/host"},
      {"http://127.0.0.1:21118//", "http://127.0.0.1:21118"},
      {"192.168.1.20:21118", "http://192.168.1.20:21118"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http_base_url(in), out) << in;
}

}  // namespace
}  // namespace lw::net
