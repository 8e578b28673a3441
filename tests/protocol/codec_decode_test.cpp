// What the readers accept and refuse; error texts are checked by the words that
// name the fault and the member.
#include <gtest/gtest.h>

#include <string>

#include "protocol/codec.h"

namespace lw::protocol {
namespace {

using Decoder = std::string (*)(std::string_view);

// Turns any reader into a function of one fixed type. The reader is a template argument, so each
// instantiation is a plain function taking the text and returning either the error text or
// "<accepted>", whatever message type the reader yields. That lets rows for seven different
// readers share one table.
template <auto Decode>
std::string error_of(std::string_view text) {
  auto r = Decode(text);
  // A success becomes the fixed text "<accepted>", so a row wanting it passes only when the reader
  // took the input. When it did not, the failure message still shows the reader's error text.
  return r.ok() ? std::string("<accepted>") : r.error();
}

// Each constant is the address of one instantiation of error_of, bound to one reader. A row names
// its reader through these, so the constant chosen decides which message family the row's text is
// read as.
constexpr Decoder kHostToServer = error_of<decode_host_to_server>;
constexpr Decoder kHostOwed = error_of<decode_host_owed>;
constexpr Decoder kServerToHost = error_of<decode_server_to_host>;
constexpr Decoder kViewerControl = error_of<decode_viewer_control>;
constexpr Decoder kViewerInput = error_of<decode_viewer_input>;
constexpr Decoder kHostEvent = error_of<decode_host_event>;
constexpr Decoder kDirectViewer = error_of<decode_direct_viewer>;

// One row of the table: the reader to use, the exact bytes handed to it, and what the outcome must
// contain. The text is a std::string, so rows built with an explicit length keep embedded NUL
// bytes.
struct Case {
  Decoder decode;
  std::string text;
  std::string expected;  // "<accepted>" or words the error must contain
};

// Builds a message nested `levels` deep by putting levels - 1 empty arrays inside the "deep"
// member. For example, depth(3) gives {"t":"ping","deep":[[]]}: the object, then two arrays. The
// table calls it with 127, 128 and 100000, and the last must fail with the same error as 128.
std::string depth(int levels) {  // `levels` nested levels, the message's object counting as one
  // Both bracket runs have the same length, so the arrays balance and depth is the only fault a
  // reader can find.
  return R"({"t":"ping","deep":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Reads every row with its reader and requires the outcome to contain the row's expected words.
// The rows cover tag placement, JSON syntax, nesting depth, unknown tags, members, integer ranges
// and nested messages.
TEST(Decode, AcceptsAndRefusesAsTheProtocolSays) {
  const Case cases[] = {
      // Tag anywhere, white space around, unknown members of any kind, repeated.
      {kHostToServer, R"({"t":"ping"})", "<accepted>"},
      {kHostToServer, " \t{\"x\":1,\"t\":\"ping\"}\r\n", "<accepted>"},
      {kHostToServer, R"({"a":{"b":[1,{"c":null}]},"a":[],"z":null,"t":"ping"})", "<accepted>"},
      {kViewerInput, R"({"t":"refresh","x":1,"x":"y"})", "<accepted>"},
      {kViewerInput, R"({"t":"get_host_options","foo":{"t":"bar"}})", "<accepted>"},
      {kHostEvent, R"({"quality":65,"kbps":1,"fps":2.5,"t":"stats"})", "<accepted>"},
      {kHostEvent, R"({"t":"monitors","list":[{"index":0,"name":"a","width":1,"height":1,"primary":false,"t":"x","t":"y"}],"active":0})",
       "<accepted>"},
      // Syntax and framing.
      {kHostToServer, "", "end of input"},
      {kHostToServer, "   ", "end of input"},
      {kHostToServer, R"({"t":"ping"}x)", "trailing characters at line 1 column 13"},
      {kHostToServer, R"({"t":"ping"}{"t":"ping"})", "trailing characters"},
      {kHostToServer, "{\"t\":\"ping\"}\n\v", "trailing characters at line 2 column 1"},
      {kHostToServer, R"({"t":"ping",})", "parse error"},
      {kHostToServer, R"({"t":"ping")", "parse error"},
      {kHostToServer, R"({"t":"ping","n":01})", "parse error"},
      {kHostToServer, R"({"t":"ping","n":1e999})", "overflow"},
      {kHostToServer, R"({"t":"ping","s":"\ud800"})", "surrogate"},
      {kHostToServer, "{\"t\":\"ping\",\"s\":\"a\x01\"}", "control character"},
      {kHostToServer, "{\"t\":\"ping\",\"s\":\"\xff\"}", "UTF-8"},
      {kHostToServer, "\xEF\xBB\xBF{\"t\":\"ping\"}", "expected value"},
      {kHostToServer, "{\"t\":\"ping\"}\f", "trailing characters"},
      {kHostToServer, R"({"t":"ping"} // note)", "trailing characters"},
      {kHostToServer, std::string("{\"t\":\"ping\"}\0", 13), "trailing characters at line 1 column 13"},
      {kHostToServer, std::string("{\"t\":\"ping\"}\0{\"t\":\"close\"}", 27), "trailing characters at line 1 column 13"},
      {kHostToServer, std::string("{\"t\":\"ping\"} \0 ", 15), "trailing characters at line 1 column 14"},
      // Nesting: 127 levels are read, the 128th is refused.
      {kHostToServer, depth(127), "<accepted>"},
      {kHostToServer, depth(128), "recursion limit exceeded"},
      {kHostToServer, depth(100000), "recursion limit exceeded"},
      // The whole message and its tag.
      {kHostToServer, "5", "invalid type: integer `5`, expected internally tagged enum HostToServer"},
      {kViewerControl, R"("connect")", "expected internally tagged enum ViewerControl"},
      {kViewerInput, "null", "invalid type: null, expected internally tagged enum ViewerInput"},
      {kHostToServer, R"([{"t":"ping"}])", "invalid type: sequence"},
      {kHostToServer, R"({"x":1})", "missing field `t`"},
      {kHostToServer, R"({"t":5})", "invalid type: integer `5`, expected variant identifier"},
      {kHostToServer, R"({"t":"ping","t":"ping"})", "duplicate field `t`"},
      {kHostToServer, R"({"t":"pong"})",
       "unknown variant `pong`, expected one of `register`, `challenge`, `accept`, `reject`, "
       "`to_viewer`, `close`, `ping`"},
      {kViewerControl, R"({"t":"refresh"})", "unknown variant `refresh`, expected `connect` or `auth`"},
      // An owed verdict is no HostToServer message: a server that reads only
      // those drops it rather than taking it for a reject of a live session.
      {kHostToServer, R"({"t":"owed_verdict","sid":1,"reason":"r"})", "unknown variant `owed_verdict`"},
      {kHostOwed, R"({"t":"reject","sid":1,"reason":"r"})", "unknown variant `reject`, expected `owed_verdict`"},
      {kViewerInput, R"({"t":"Refresh"})", "unknown variant `Refresh`"},
      {kViewerInput, R"({"t":"mouse-move","x":1,"y":1})", "unknown variant"},
      {kViewerInput, R"({"t":"auth","proof":"p"})", "unknown variant `auth`"},
      {kServerToHost, R"({"t":"Registered","id":"1"})", "expected one of `registered`, `error`"},
      {kViewerInput, "{\"t\":\"a\\nb\"}", "unknown variant `a\\nb`"},
      // Members: duplicates, missing ones named in declaration order.
      {kHostToServer, R"({"t":"close","sid":1,"sid":1,"reason":"r"})", "duplicate field `sid`"},
      {kHostToServer, R"({"t":"close","sid":1})", "missing field `reason`"},
      {kServerToHost, R"({"t":"incoming"})", "missing field `sid`"},
      {kViewerInput, R"({"t":"mouse_move"})", "missing field `x`"},
      {kViewerInput, R"({"t":"mouse_move","x":1,"x":2,"y":3})", "duplicate field `x`"},
      {kViewerControl, R"({"t":"auth"})", "missing field `proof`"},
      {kHostToServer, R"({"t":"register","name":"n","os":"o","version":"v"})", "missing field `key`"},
      {kHostToServer, R"({"t":"to_viewer","sid":1})", "missing field `msg`"},
      {kServerToHost, R"({"t":"registered"})", "missing field `id`"},
      {kServerToHost, R"({"t":"error"})", "missing field `message`"},
      {kServerToHost, R"({"t":"error","message":"m","retry_after":-1})", "expected u32"},
      {kServerToHost, R"({"t":"error","message":"m","retry_after":"10"})", "expected u32"},
      {kHostEvent, R"({"t":"resize","width":1280})", "missing field `height`"},
      // Integer kinds and ranges.
      {kViewerInput, R"({"t":"ack","seq":4294967295})", "<accepted>"},
      {kViewerInput, R"({"t":"ack","seq":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {kViewerInput, R"({"t":"ack","seq":-1})", "invalid value: integer `-1`, expected u32"},
      {kServerToHost, R"({"t":"viewer_left","sid":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {kServerToHost, R"({"t":"viewer_left","sid":1e3})", "invalid type: floating point `1000.0`"},
      {kServerToHost, R"({"t":"viewer_left","sid":"5"})", "invalid type: string \"5\", expected u32"},
      {kServerToHost, R"({"t":"viewer_left","sid":true})", "invalid type: boolean `true`, expected u32"},
      {kServerToHost, R"({"t":"viewer_left","sid":null})", "invalid type: null, expected u32"},
      {kServerToHost, R"({"t":"viewer_left","sid":99999999999999999999})", "invalid type: floating point"},
      {kViewerInput, R"({"t":"mouse_move","x":-2147483648,"y":2147483647})", "<accepted>"},
      {kViewerInput, R"({"t":"mouse_move","x":2147483648,"y":0})", "invalid value: integer `2147483648`, expected i32"},
      {kViewerInput, R"({"t":"mouse_move","x":-2147483649,"y":0})", "expected i32"},
      {kViewerInput, R"({"t":"mouse_move","x":1.0,"y":0})", "invalid type: floating point `1.0`, expected i32"},
      {kViewerInput, R"({"t":"mouse_move","x":"1","y":0})", "expected i32"},
      {kViewerInput, R"({"t":"mouse_button","button":255,"down":true})", "<accepted>"},
      {kViewerInput, R"({"t":"mouse_button","button":256,"down":true})", "expected u8"},
      {kViewerInput, R"({"t":"mouse_button","button":-1,"down":true})", "expected u8"},
      {kHostEvent, R"({"t":"stats","fps":1,"quality":256,"kbps":0})", "expected u8"},
      {kHostEvent, R"({"t":"stats","fps":4e38,"quality":65,"kbps":0})", "expected f32"},
      {kHostEvent, R"({"t":"stats","fps":1,"quality":1,"kbps":1200.5})", "expected u32"},
      {kHostEvent, R"({"t":"stats","fps":null,"quality":65,"kbps":0})", "invalid type: null, expected f32"},
      {kHostEvent, R"({"t":"stats","fps":"30","quality":65,"kbps":0})", "expected f32"},
      // Booleans and strings take only their own kind.
      {kViewerInput, R"({"t":"key","code":"KeyA","key":"","down":1})", "invalid type: integer `1`, expected a boolean"},
      {kViewerInput, R"({"t":"key","code":"KeyA","key":"a","down":"true"})", "expected a boolean"},
      {kHostToServer, R"({"t":"challenge","sid":1,"salt":"s","nonce":"n","two_factor":null})",
       "invalid type: null, expected a boolean"},
      {kHostToServer, R"({"t":"close","sid":1,"reason":null})", "field `reason`: invalid type: null, expected a string"},
      {kViewerControl, R"({"t":"connect","id":123456789})", "expected a string"},
      {kViewerControl, R"({"t":"auth","proof":"p","second_factor_proof":5})", "expected a string"},
      {kServerToHost, R"({"t":"auth","sid":1,"proof":"p","second_factor_proof":[]})", "invalid type: sequence, expected a string"},
      // Members named like another variant's, repeated or holding containers.
      {kHostToServer, R"({"t":"ping","sid":1,"sid":2,"sid":3,"msg":[1],"msg":{}})", "<accepted>"},
      {kHostToServer, R"({"t":"close","sid":1,"sid":2,"sid":3,"reason":"r"})", "duplicate field `sid`"},
      {kHostToServer, R"({"t":"ping","t":"ping","t":"ping"})", "duplicate field `t`"},
      {kHostToServer, R"({"t":"close","sid":[1,2],"reason":"r"})", "invalid type: sequence, expected u32"},
      {kHostToServer, R"({"t":"close","sid":1,"reason":{"t":"x"}})", "invalid type: map, expected a string"},
      {kHostToServer, R"({"t":"to_viewer","sid":1,"msg":[{"t":"clipboard","text":"a"}]})",
       "invalid type: sequence, expected internally tagged enum HostEvent"},
      {kHostToServer, R"({"t":"to_viewer","sid":1,"msg":{"t":"clipboard","text":"a","list":[{"msg":{}}],"msg":[]}})",
       "<accepted>"},
      // Nested messages and lists fail the whole message.
      {kHostToServer, R"({"t":"to_viewer","sid":1,"msg":{"t":"Resize","width":1,"height":1}})",
       "unknown variant `Resize`, expected one of `resize`, `clipboard`, `monitors`, `stats`, `host_options`"},
      {kHostToServer, R"({"t":"to_viewer","sid":1,"msg":"clipboard"})", "expected internally tagged enum HostEvent"},
      {kHostToServer, R"({"t":"to_viewer","sid":1,"msg":{"t":"clipboard","t":"clipboard","text":""}})",
       "duplicate field `t`"},
      {kServerToHost, R"({"t":"from_viewer","sid":1,"msg":{"t":"connect","id":"1"}})", "unknown variant `connect`"},
      {kServerToHost, R"({"t":"from_viewer","sid":1,"msg":{"t":"key","code":"KeyA","down":true}})",
       "field `msg`: missing field `key`"},
      {kHostEvent, R"({"t":"monitors","list":[7],"active":0})", "invalid type: integer `7`, expected struct MonitorInfo"},
      {kHostEvent, R"({"t":"monitors","list":{},"active":0})", "invalid type: map, expected a sequence"},
      {kHostEvent, R"({"t":"monitors","list":[{"index":0,"name":"a","width":1,"height":1}],"active":0})",
       "missing field `primary`"},
      {kHostEvent, R"({"t":"monitors","list":[{"index":0,"index":0,"name":"a","width":1,"height":1,"primary":true}],"active":0})",
       "duplicate field `index`"},
      // The window's texts before sign-in over a direct channel: no proof of the password among them.
      {kDirectViewer, R"({"t":"pake","share":"04ab","x":1})", "<accepted>"},
      {kDirectViewer, R"({"t":"auth","proof":"p","second_factor_proof":null})",
       "unknown variant `auth`, expected one of `connect`, `pake`, `pake_confirm`"},
      {kDirectViewer, R"({"t":"pake_confirm","index":-1,"confirm":"c"})", "expected u32"},
      {kDirectViewer, R"({"t":"pake","share":"a","t":"auth"})", "duplicate field `t`"},
  };
  // EXPECT rather than ASSERT keeps the loop going, so one run reports every row that does not
  // match, each with its input, the outcome and the wanted words.
  for (const Case& c : cases) {
    const std::string got = c.decode(c.text);
    // find looks for the expected words anywhere in the outcome, so a row names only the part of
    // the message the protocol fixes, such as a member in backticks or a line and column.
    EXPECT_NE(got.find(c.expected), std::string::npos)
        << "input: " << c.text << "\n got: " << got << "\n want: " << c.expected;
  }
}

// An optional member may be left out or given as null, and both read as none across three message
// families. Only a present value, even an empty string, reads as something.
TEST(Decode, OptionalMembersAbsentOrNullGiveNone) {
  for (const char* text : {R"({"t":"auth","proof":"p"})", R"({"t":"auth","proof":"p","second_factor_proof":null})"}) {
    // std::get also checks that the text decoded to the Auth alternative. Any other alternative
    // throws std::bad_variant_access, which gtest reports as a failed test.
    auto r = decode_viewer_control(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<viewer_control::Auth>(*r).second_factor_proof, std::nullopt);
  }
  // The second text puts the null id before the tag, so absence and null are also checked when the
  // tag is not the first member.
  for (const char* text : {R"({"t":"register","key":"k","name":"n","os":"o","version":"v"})",
                           R"({"id":null,"t":"register","key":"k","name":"n","os":"o","version":"v"})"}) {
    auto r = decode_host_to_server(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<host_to_server::Register>(*r).id, std::nullopt);
  }
  // An empty id is kept as a present empty string, not folded into none.
  auto empty_id = decode_host_to_server(R"({"t":"register","id":"","key":"k","name":"n","os":"o","version":"v"})");
  ASSERT_TRUE(empty_id.ok());
  EXPECT_EQ(std::get<host_to_server::Register>(*empty_id).id, std::optional<std::string>(""));

  // A refusal from a server that says nothing of when, or nothing yet.
  for (const char* text : {R"({"t":"error","message":"m"})", R"({"t":"error","message":"m","retry_after":null})"}) {
    auto r = decode_server_to_host(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<server_to_host::Error>(*r).retry_after, std::nullopt);
  }

  // Decoding and then encoding host_options shows what encode writes: the tag first, then the
  // members as shown. The error member the input lacked is written as null rather than left out.
  auto options = decode_host_event(R"({"t":"host_options","blank_screen_on_connect":true,"lock_after_disconnect":false,"screen_blanking_supported":true,"auto_lock_supported":true})");
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_EQ(encode(*options),
            R"({"t":"host_options","blank_screen_on_connect":true,"lock_after_disconnect":false,"screen_blanking_supported":true,"auto_lock_supported":true,"error":null})");
}

// A missing two_factor reads as false. The table refuses two_factor:null with "expected a
// boolean", so this member accepts absence but not null, unlike the optional members above.
TEST(Decode, ChallengeWithoutTwoFactorReadsFalse) {
  auto r = decode_host_to_server(R"({"t":"challenge","sid":2,"salt":"s","nonce":"n"})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Compares the whole Challenge: sid 2, salt "s", nonce "n" and two_factor false.
  EXPECT_EQ(std::get<host_to_server::Challenge>(*r), (host_to_server::Challenge{2, "s", "n", false}));
}

// fps is a float, so a whole 30 is written back as 30.0, while the integer members quality and
// kbps stay 65 and 1200. The unknown foo is dropped.
TEST(Decode, WholeNumbersAreFloatsAndExtraMembersAreDropped) {
  auto stats = decode_host_event(R"({"t":"stats","fps":30,"quality":65,"kbps":1200,"foo":1})");
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(encode(*stats), R"({"t":"stats","fps":30.0,"quality":65,"kbps":1200})");

  // The server re-encodes what it relays: members a peer added never pass on.
  auto relayed = decode_host_to_server(
      R"({"sid":7,"extra":true,"msg":{"text":"hi","junk":[1,2],"t":"clipboard"},"t":"to_viewer"})");
  // The input has the tag last and unknown members at both levels: extra outside, and junk inside
  // the clipboard event.
  ASSERT_TRUE(relayed.ok()) << relayed.error();
  const auto& to_viewer = std::get<host_to_server::ToViewer>(*relayed);
  // Only msg is carried into the Host message, so the outer sid and extra cannot appear. Encoding
  // the event writes just its tag and text, tag first, with junk gone.
  EXPECT_EQ(encode(ServerToViewer{server_to_viewer::Host{to_viewer.msg}}),
            R"({"t":"host","msg":{"t":"clipboard","text":"hi"}})");
}

TEST(Decode, EscapesInStringsAreResolved) {
  auto r = decode_viewer_input(R"({"t":"text","text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<viewer_input::Text>(*r).text, "a\"\\/\b\f\n\r\té\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace lw::protocol
