/*
 * Checks that status_event_json turns each host status event into a JSON object with "type" first
 * and then that event's fields. The Error cases also fix the escaping: quotes, newlines and
 * control bytes are escaped, 0x7f passes through unchanged, and an invalid byte becomes U+FFFD.
 */
#include "host/status.h"

#include <gtest/gtest.h>

namespace lw::host {
namespace {

TEST(HostStatusEvent, JsonIsTaggedByTypeFirst) {
  const std::pair<HostStatusEvent, const char*> cases[] = {
      {status::Connecting{"wss://relay.example/ws/host"},
       R"({"type":"connecting","url":"wss://relay.example/ws/host"})"},
      {status::Registered{"123456789", {}}, R"({"type":"registered","id":"123456789"})"},
      {status::Disconnected{"No server set — open Settings"},
       R"({"type":"disconnected","reason":"No server set — open Settings"})"},
      {status::Incoming{7, "10.0.0.2"}, R"({"type":"incoming","sid":7,"ip":"10.0.0.2"})"},
      {status::SessionStarted{4294967295u, ""}, R"({"type":"session_started","sid":4294967295,"ip":""})"},
      {status::SessionEnded{7}, R"({"type":"session_ended","sid":7})"},
      {status::AuthFailed{8, "::1"}, R"({"type":"auth_failed","sid":8,"ip":"::1"})"},
      {status::ApprovalRequest{9, "10.0.0.3"}, R"({"type":"approval_request","sid":9,"ip":"10.0.0.3"})"},
      {status::Error{"say \"hi\"\n\x01/\x7f"}, "{\"type\":\"error\",\"message\":\"say \\\"hi\\\"\\n\\u0001/\x7f\"}"},
      // Invalid UTF-8 from a peer is replaced, never thrown on.
      {status::Error{"bad \xff"}, "{\"type\":\"error\",\"message\":\"bad \xEF\xBF\xBD\"}"},
  };
  // The whole strings are compared, so key order and escaping must match byte for byte, not only
  // the parsed values.
  for (const auto& [event, json] : cases) EXPECT_EQ(status_event_json(event), json);
}

}  // namespace
}  // namespace lw::host
