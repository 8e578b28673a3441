// Golden encodings: one row per variant of every family, each also read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/codec.h"

namespace lw::protocol {
namespace {

template <class V>
lw::Result<V> decode_as(std::string_view text) {
  if constexpr (std::is_same_v<V, HostToServer>) return decode_host_to_server(text);
  if constexpr (std::is_same_v<V, HostOwed>) return decode_host_owed(text);
  if constexpr (std::is_same_v<V, ServerToHost>) return decode_server_to_host(text);
  if constexpr (std::is_same_v<V, ServerToViewer>) return decode_server_to_viewer(text);
  if constexpr (std::is_same_v<V, ViewerControl>) return decode_viewer_control(text);
  if constexpr (std::is_same_v<V, ViewerInput>) return decode_viewer_input(text);
  if constexpr (std::is_same_v<V, HostEvent>) return decode_host_event(text);
  if constexpr (std::is_same_v<V, DirectViewer>) return decode_direct_viewer(text);
  if constexpr (std::is_same_v<V, DirectHost>) return decode_direct_host(text);
}

template <class V>
std::string encode_as(const V& msg) {
  return encode(msg);
}

struct Golden {
  std::string expected;
  std::string encoded;
  bool round_trips;
};

template <class V>
Golden golden(V msg, std::string expected) {
  std::string text = encode_as(msg);
  auto back = decode_as<V>(text);
  return {std::move(expected), std::move(text), back.ok() && *back == msg};
}

const MonitorInfo kPattern{0, "Test pattern", 1280, 720, true};

TEST(Encode, EveryVariantHasItsGoldenTextAndReadsBack) {
  namespace hs = host_to_server;
  namespace sh = server_to_host;
  namespace sv = server_to_viewer;
  namespace vc = viewer_control;
  namespace vi = viewer_input;
  namespace he = host_event;
  namespace dv = direct_viewer;
  namespace dh = direct_host;
  const Golden rows[] = {
      // HostToServer
      golden<HostToServer>(hs::Register{std::nullopt, "ab12", "desk", "windows x86_64", "0.1.0"},
                           R"({"t":"register","id":null,"key":"ab12","name":"desk","os":"windows x86_64","version":"0.1.0"})"),
      golden<HostToServer>(hs::Register{"123456789", "k", "n", "o", "v"},
                           R"({"t":"register","id":"123456789","key":"k","name":"n","os":"o","version":"v"})"),
      golden<HostToServer>(hs::Challenge{3, "5a17", "n0nce", false},
                           R"({"t":"challenge","sid":3,"salt":"5a17","nonce":"n0nce","two_factor":false})"),
      golden<HostToServer>(hs::Accept{4294967295u, 1920, 1080, "desk", "windows x86_64"},
                           R"({"t":"accept","sid":4294967295,"width":1920,"height":1080,"name":"desk","os":"windows x86_64"})"),
      golden<HostToServer>(hs::Reject{12, "Remote access is disabled on this device."},
                           R"({"t":"reject","sid":12,"reason":"Remote access is disabled on this device."})"),
      golden<HostToServer>(hs::ToViewer{12, he::Clipboard{"abc"}},
                           R"({"t":"to_viewer","sid":12,"msg":{"t":"clipboard","text":"abc"}})"),
      golden<HostToServer>(hs::ToViewer{7, he::Stats{30.0f, 80, 950}},
                           R"({"t":"to_viewer","sid":7,"msg":{"t":"stats","fps":30.0,"quality":80,"kbps":950}})"),
      golden<HostToServer>(hs::Close{7, "Host ended the session"},
                           R"({"t":"close","sid":7,"reason":"Host ended the session"})"),
      golden<HostToServer>(hs::Ping{}, R"({"t":"ping"})"),
      // HostOwed
      golden<HostOwed>(host_owed::Verdict{1, "Wrong password"}, R"({"t":"owed_verdict","sid":1,"reason":"Wrong password"})"),
      // ServerToHost
      golden<ServerToHost>(sh::Registered{"123456789"}, R"({"t":"registered","id":"123456789"})"),
      golden<ServerToHost>(sh::Registered{"123456789", "d1"}, R"({"t":"registered","id":"123456789","direct_token":"d1"})"),
      golden<ServerToHost>(sh::Error{"expected register"}, R"({"t":"error","message":"expected register"})"),
      golden<ServerToHost>(sh::Error{"busy", 4294967295u}, R"({"t":"error","message":"busy","retry_after":4294967295})"),
      golden<ServerToHost>(sh::Incoming{0, "10.0.0.2"}, R"({"t":"incoming","sid":0,"ip":"10.0.0.2"})"),
      golden<ServerToHost>(sh::Auth{5, "pf", std::nullopt},
                           R"({"t":"auth","sid":5,"proof":"pf","second_factor_proof":null})"),
      golden<ServerToHost>(sh::Auth{5, "pf", "sf"},
                           R"({"t":"auth","sid":5,"proof":"pf","second_factor_proof":"sf"})"),
      golden<ServerToHost>(sh::FromViewer{9, vi::MouseMove{-5, 20}},
                           R"({"t":"from_viewer","sid":9,"msg":{"t":"mouse_move","x":-5,"y":20}})"),
      golden<ServerToHost>(sh::ViewerLeft{9}, R"({"t":"viewer_left","sid":9})"),
      golden<ServerToHost>(sh::Pong{}, R"({"t":"pong"})"),
      // ServerToViewer
      golden<ServerToViewer>(sv::Challenge{"s", "n", false},
                             R"({"t":"challenge","salt":"s","nonce":"n","two_factor":false})"),
      golden<ServerToViewer>(sv::Accepted{1280, 720, "", ""},
                             R"({"t":"accepted","width":1280,"height":720,"name":"","os":""})"),
      golden<ServerToViewer>(sv::Rejected{"No one accepted the connection."},
                             R"({"t":"rejected","reason":"No one accepted the connection."})"),
      golden<ServerToViewer>(sv::Error{"Authentication timed out"},
                             R"({"t":"error","message":"Authentication timed out"})"),
      golden<ServerToViewer>(sv::Host{he::Resize{1920, 1080}},
                             R"({"t":"host","msg":{"t":"resize","width":1920,"height":1080}})"),
      golden<ServerToViewer>(sv::Closed{"Partner went offline"},
                             R"({"t":"closed","reason":"Partner went offline"})"),
      // ViewerControl
      golden<ViewerControl>(vc::Connect{"123456789"}, R"({"t":"connect","id":"123456789"})"),
      golden<ViewerControl>(vc::Connect{"123456789", "d1", "192.0.2.7"},
                            R"({"t":"connect","id":"123456789","direct_token":"d1","far_end":"192.0.2.7"})"),
      golden<ViewerControl>(vc::Auth{"p", std::nullopt},
                            R"({"t":"auth","proof":"p","second_factor_proof":null})"),
      // ViewerInput
      golden<ViewerInput>(vi::MouseMove{-2147483647 - 1, 2147483647},
                          R"({"t":"mouse_move","x":-2147483648,"y":2147483647})"),
      golden<ViewerInput>(vi::MouseButton{255, true}, R"({"t":"mouse_button","button":255,"down":true})"),
      golden<ViewerInput>(vi::Wheel{0, -3}, R"({"t":"wheel","dx":0,"dy":-3})"),
      golden<ViewerInput>(vi::Key{"KeyA", "", false}, R"({"t":"key","code":"KeyA","key":"","down":false})"),
      golden<ViewerInput>(vi::Text{"héllo"}, R"({"t":"text","text":"héllo"})"),
      golden<ViewerInput>(vi::Ack{4294967295u}, R"({"t":"ack","seq":4294967295})"),
      golden<ViewerInput>(vi::Clipboard{"x"}, R"({"t":"clipboard","text":"x"})"),
      golden<ViewerInput>(vi::Refresh{}, R"({"t":"refresh"})"),
      golden<ViewerInput>(vi::SelectMonitor{0}, R"({"t":"select_monitor","index":0})"),
      golden<ViewerInput>(vi::GetHostOptions{}, R"({"t":"get_host_options"})"),
      golden<ViewerInput>(vi::SetHostOptions{true, false},
                          R"({"t":"set_host_options","blank_screen_on_connect":true,"lock_after_disconnect":false})"),
      golden<ViewerInput>(vi::SpecialKey{"ctrl_alt_del"}, R"({"t":"special_key","name":"ctrl_alt_del"})"),
      // HostEvent
      golden<HostEvent>(he::Resize{1920, 1080}, R"({"t":"resize","width":1920,"height":1080})"),
      golden<HostEvent>(he::Clipboard{"hello"}, R"({"t":"clipboard","text":"hello"})"),
      golden<HostEvent>(he::Monitors{{kPattern}, 0},
                        R"({"t":"monitors","list":[{"index":0,"name":"Test pattern","width":1280,"height":720,"primary":true}],"active":0})"),
      golden<HostEvent>(he::Monitors{{kPattern, {1, "B", 800, 600, false}}, 1},
                        R"({"t":"monitors","list":[{"index":0,"name":"Test pattern","width":1280,"height":720,"primary":true},{"index":1,"name":"B","width":800,"height":600,"primary":false}],"active":1})"),
      golden<HostEvent>(he::Monitors{{}, 0}, R"({"t":"monitors","list":[],"active":0})"),
      golden<HostEvent>(he::Stats{29.5f, 65, 1200}, R"({"t":"stats","fps":29.5,"quality":65,"kbps":1200})"),
      golden<HostEvent>(he::HostOptions{false, true, true, true, std::nullopt},
                        R"({"t":"host_options","blank_screen_on_connect":false,"lock_after_disconnect":true,"screen_blanking_supported":true,"auto_lock_supported":true,"error":null})"),
      golden<HostEvent>(he::HostOptions{true, false, true, true, "disk full"},
                        R"({"t":"host_options","blank_screen_on_connect":true,"lock_after_disconnect":false,"screen_blanking_supported":true,"auto_lock_supported":true,"error":"disk full"})"),
      // DirectViewer and DirectHost: the sign-in over a direct channel, as ui/sign-in.js writes and reads it
      golden<DirectViewer>(vc::Connect{"123456789"}, R"({"t":"connect","id":"123456789"})"),
      golden<DirectViewer>(dv::Pake{"04ab"}, R"({"t":"pake","share":"04ab"})"),
      golden<DirectViewer>(dv::PakeConfirm{1, "c0", std::nullopt},
                           R"({"t":"pake_confirm","index":1,"confirm":"c0","second_factor_proof":null})"),
      golden<DirectViewer>(dv::PakeConfirm{0, "c0", "5f"},
                           R"({"t":"pake_confirm","index":0,"confirm":"c0","second_factor_proof":"5f"})"),
      golden<DirectHost>(dh::PakeReply{{{"04aa", "c1"}, {"04bb", "c2"}}},
                         R"({"t":"pake_reply","answers":[{"share":"04aa","confirm":"c1"},{"share":"04bb","confirm":"c2"}]})"),
  };
  for (const Golden& row : rows) {
    EXPECT_EQ(row.encoded, row.expected);
    EXPECT_TRUE(row.round_trips) << row.expected;
  }
}

TEST(Encode, StringsAreEscapedByteForByte) {
  const std::string text = std::string("q\" b\\ t\t nul") + '\0' + "\x01\x08\x0c\n\r\x1f\x7f / é";
  EXPECT_EQ(encode(HostEvent{host_event::Clipboard{text}}),
            R"({"t":"clipboard","text":"q\" b\\ t\t nul\u0000\u0001\b\f\n\r\u001f)"
            "\x7f"
            R"( / é"})");
  auto back = decode_host_event(encode(HostEvent{host_event::Clipboard{text}}));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(std::get<host_event::Clipboard>(*back).text, text);
}

TEST(Encode, InvalidUtf8BecomesReplacementCharacter) {
  // A text frame must be valid UTF-8, or the peer drops the connection.
  const std::string bad = "a\xff" "b\xc3";
  const std::string text = encode(ViewerInput{viewer_input::Text{bad}});
  EXPECT_EQ(text, "{\"t\":\"text\",\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
  EXPECT_TRUE(decode_viewer_input(text).ok());
}

TEST(Encode, FloatsAreShortestWithAPointAndNullWhenNotFinite) {
  auto fps = [](float v) {
    const std::string t = encode(HostEvent{host_event::Stats{v, 1, 2}});
    return t.substr(t.find("\"fps\":") + 6, t.find(",\"quality\"") - t.find("\"fps\":") - 6);
  };
  EXPECT_EQ(fps(30.0f), "30.0");
  EXPECT_EQ(fps(0.0f), "0.0");
  EXPECT_EQ(fps(-0.5f), "-0.5");
  EXPECT_EQ(fps(0.1f), "0.1");
  EXPECT_EQ(fps(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(fps(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(fps(std::numeric_limits<float>::infinity()), "null");
  for (float v : {0.1f, 1.0f / 3.0f, 29.97f, 1e-7f, 3.0e20f, 16777217.0f}) {
    auto back = decode_host_event(encode(HostEvent{host_event::Stats{v, 1, 2}}));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(std::get<host_event::Stats>(*back).fps, v);
  }
}

TEST(Encode, TagOfNamesTheVariant) {
  EXPECT_EQ(tag_of(HostToServer{host_to_server::ToViewer{}}), "to_viewer");
  EXPECT_EQ(tag_of(ViewerInput{viewer_input::GetHostOptions{}}), "get_host_options");
  EXPECT_EQ(tag_of(ServerToViewer{server_to_viewer::Closed{}}), "closed");
}

}  // namespace
}  // namespace lw::protocol
