// Decoders: the text is read once into a token tape (json_tape.h), then the
// typed message is built from it by the family's tag and member tables.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "protocol/codec.h"
#include "protocol/json_tape.h"
#include "protocol/json_text.h"
#include "protocol/message_specs.h"

namespace lw::protocol {
namespace {

using json::Kind;
using json::Tape;
using json::Token;

// A tape larger than this is not kept for the next message on the same thread.
constexpr std::size_t kKeptTapeTokens = 4096;

struct Reader {
  Tape& tape;
  std::string error;

  bool wrong_type(std::size_t i, std::string_view expected) {
    error = "invalid type: " + json::describe(tape[i]) + ", expected " + std::string(expected);
    return false;
  }
  bool wrong_value(std::size_t i, std::string_view expected) {
    error = "invalid value: " + json::describe(tape[i]) + ", expected " + std::string(expected);
    return false;
  }
};

template <class V>
bool read_message(Reader& r, std::size_t at, V& out);
template <class T>
bool read_fields(Reader& r, std::size_t object, T& out);

template <class Int>
bool read_int(Reader& r, std::size_t i, Int& out, std::string_view expected) {
  const Token& t = r.tape[i];
  if (t.kind == Kind::Uint) {
    if (t.num.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return r.wrong_value(i, expected);
    }
    out = static_cast<Int>(t.num.u);
    return true;
  }
  if (t.kind == Kind::Int) {
    if (t.num.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
      return r.wrong_value(i, expected);
    }
    out = static_cast<Int>(t.num.i);
    return true;
  }
  return r.wrong_type(i, expected);
}

bool read_value(Reader& r, std::size_t i, std::uint32_t& out) { return read_int(r, i, out, "u32"); }
bool read_value(Reader& r, std::size_t i, std::uint8_t& out) { return read_int(r, i, out, "u8"); }
bool read_value(Reader& r, std::size_t i, std::int32_t& out) { return read_int(r, i, out, "i32"); }

bool read_value(Reader& r, std::size_t i, float& out) {
  const Token& t = r.tape[i];
  switch (t.kind) {
    case Kind::Uint: out = static_cast<float>(t.num.u); return true;
    case Kind::Int: out = static_cast<float>(t.num.i); return true;
    case Kind::Float:
      // Beyond f32's range it would become infinity, which we could not write back.
      if (!(std::fabs(t.num.d) <= std::numeric_limits<float>::max())) return r.wrong_value(i, "f32");
      out = static_cast<float>(t.num.d);
      return true;
    default: return r.wrong_type(i, "f32");
  }
}

bool read_value(Reader& r, std::size_t i, bool& out) {
  if (r.tape[i].kind != Kind::Bool) return r.wrong_type(i, "a boolean");
  out = r.tape[i].boolean;
  return true;
}

bool read_value(Reader& r, std::size_t i, std::string& out) {
  if (r.tape[i].kind != Kind::String) return r.wrong_type(i, "a string");
  out = std::move(r.tape[i].text);  // each token is read at most once
  return true;
}

bool read_value(Reader& r, std::size_t i, std::optional<std::string>& out) {
  if (r.tape[i].kind == Kind::Null) {
    out.reset();
    return true;
  }
  if (r.tape[i].kind != Kind::String) return r.wrong_type(i, "a string");
  out = std::move(r.tape[i].text);
  return true;
}

bool read_value(Reader& r, std::size_t i, std::optional<std::uint32_t>& out) {
  if (r.tape[i].kind == Kind::Null) {
    out.reset();
    return true;
  }
  std::uint32_t value = 0;
  if (!read_int(r, i, value, "u32")) return false;
  out = value;
  return true;
}

bool read_value(Reader& r, std::size_t i, HostEvent& out) { return read_message(r, i, out); }
bool read_value(Reader& r, std::size_t i, ViewerInput& out) { return read_message(r, i, out); }

// The name of a record in error texts.
template <class R>
inline constexpr std::string_view kRecordName = "";
template <>
inline constexpr std::string_view kRecordName<MonitorInfo> = "struct MonitorInfo";
template <>
inline constexpr std::string_view kRecordName<direct_host::PakeAnswer> = "struct PakeAnswer";

template <class R>
bool read_value(Reader& r, std::size_t i, std::vector<R>& out) {
  const Token& list = r.tape[i];
  if (list.kind != Kind::Array) return r.wrong_type(i, "a sequence");
  out.clear();
  for (std::size_t e = i + 1; e < list.end; e = json::value_end(r.tape, e)) {
    if (r.tape[e].kind != Kind::Object) return r.wrong_type(e, kRecordName<R>);
    R& info = out.emplace_back();
    if (!read_fields(r, e, info)) {
      r.error = "element " + std::to_string(out.size() - 1) + ": " + r.error;
      return false;
    }
  }
  return true;
}

template <class M>
inline constexpr bool kIsOptional = false;
template <class M>
inline constexpr bool kIsOptional<std::optional<M>> = true;

enum class Match { None, Read, Failed };

// Reads the member at key token `k` into field I of `out` when the names match.
template <class T, std::size_t I>
Match read_if_named(Reader& r, std::size_t k, std::string_view name, T& out, std::uint32_t& seen) {
  const auto& field = std::get<I>(spec::Message<T>::fields);
  if (name != field.name) return Match::None;
  if (seen & (1u << I)) {
    r.error = "duplicate field `" + std::string(field.name) + "`";
    return Match::Failed;
  }
  seen |= 1u << I;
  if (!read_value(r, k + 1, out.*(field.member))) {
    r.error = "field `" + std::string(field.name) + "`: " + r.error;
    return Match::Failed;
  }
  return Match::Read;
}

// A field not met is fine when optional (stays none) or defaulted (keeps its default).
template <class T, std::size_t I>
bool check_present(Reader& r, std::uint32_t seen) {
  const auto& field = std::get<I>(spec::Message<T>::fields);
  using M = std::decay_t<decltype(std::declval<T&>().*(field.member))>;
  if ((seen & (1u << I)) != 0 || field.has_default || kIsOptional<M>) return true;
  r.error = "missing field `" + std::string(field.name) + "`";
  return false;
}

// Fills `out` from the members of the object at `object`. Members the struct does
// not have are skipped (repeats included); a known member met twice is refused;
// the first required member missing, in declaration order, is named.
template <class T>
bool read_fields(Reader& r, std::size_t object, T& out) {
  constexpr std::size_t kCount =
      std::tuple_size_v<std::decay_t<decltype(spec::Message<T>::fields)>>;
  if constexpr (kCount == 0) {
    return true;  // unit variant: every member is skipped
  } else {
    static_assert(kCount <= 32);
    constexpr auto kIndices = std::make_index_sequence<kCount>{};
    std::uint32_t seen = 0;
    const std::size_t end = r.tape[object].end;
    for (std::size_t k = object + 1; k < end; k = json::value_end(r.tape, k + 1)) {
      const std::string_view name = r.tape[k].text;
      Match match = Match::None;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((match = read_if_named<T, I>(r, k, name, out, seen)) != Match::None) || ...);
      }(kIndices);
      if (match == Match::Failed) return false;
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (check_present<T, I>(r, seen) && ...);
    }(kIndices);
  }
}

template <class V>
std::string expected_tags() {
  constexpr auto& tags = spec::kTags<V>;
  auto quoted = [](std::string_view tag) { return "`" + std::string(tag) + "`"; };
  if (tags.size() == 1) return quoted(tags[0]);
  if (tags.size() == 2) return quoted(tags[0]) + " or " + quoted(tags[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(tags[i]);
  }
  return out;
}

template <class V, std::size_t I>
bool read_variant(Reader& r, std::size_t object, V& out) {
  return read_fields(r, object, out.template emplace<I>());
}

template <class V, std::size_t... I>
constexpr auto variant_readers(std::index_sequence<I...>) {
  return std::array<bool (*)(Reader&, std::size_t, V&), sizeof...(I)>{&read_variant<V, I>...};
}

// Reads one tagged message (the whole text's value, or a nested one).
template <class V>
bool read_message(Reader& r, std::size_t at, V& out) {
  const Token& object = r.tape[at];
  if (object.kind != Kind::Object) {
    return r.wrong_type(at, "internally tagged enum " + std::string(spec::Family<V>::name));
  }
  std::size_t tag_at = 0;
  for (std::size_t k = at + 1; k < object.end; k = json::value_end(r.tape, k + 1)) {
    if (r.tape[k].text != "t") continue;
    if (tag_at != 0) {
      r.error = "duplicate field `t`";
      return false;
    }
    tag_at = k + 1;
  }
  if (tag_at == 0) {
    r.error = "missing field `t`";
    return false;
  }
  if (r.tape[tag_at].kind != Kind::String) return r.wrong_type(tag_at, "variant identifier");
  constexpr auto& tags = spec::kTags<V>;
  const std::string_view tag = r.tape[tag_at].text;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) {
      static constexpr auto readers = variant_readers<V>(std::make_index_sequence<tags.size()>{});
      return readers[i](r, at, out);
    }
  }
  // The tag is peer text: quoted with JSON escapes so it cannot break a log line.
  std::string shown;
  json::append_string(shown, lw::utf8::truncate_chars(tag, 64));
  shown.front() = shown.back() = '`';
  r.error = "unknown variant " + shown + ", expected " + expected_tags<V>();
  return false;
}

// The member names of every struct, so the tape records only what can be read.
template <class T, class M>
constexpr json::Nested nested_of(const spec::Field<T, M>&) {
  if constexpr (std::is_same_v<M, HostEvent> || std::is_same_v<M, ViewerInput>) {
    return json::Nested::Object;
  } else if constexpr (std::is_same_v<M, std::vector<MonitorInfo>> ||
                       std::is_same_v<M, std::vector<direct_host::PakeAnswer>>) {
    return json::Nested::Array;
  } else {
    return json::Nested::None;
  }
}

struct NameList {
  std::array<json::MemberName, json::NameSet::kMaxNames> names{};
  std::size_t count = 0;

  constexpr void add(std::string_view name, json::Nested nested) {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i].name == name) return;
    }
    names[count++] = {name, nested};  // overflowing kMaxNames fails compilation
  }
  template <class T>
  constexpr void add_struct() {
    std::apply([&](const auto&... field) { (add(field.name, nested_of(field)), ...); },
               spec::Message<T>::fields);
  }
  template <class V>
  constexpr void add_family() {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (add_struct<std::variant_alternative_t<I, V>>(), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }
};

constexpr NameList all_member_names() {
  NameList list;
  list.add_family<HostToServer>();
  list.add_family<HostOwed>();
  list.add_family<ServerToHost>();
  list.add_family<ServerToViewer>();
  list.add_family<ViewerControl>();
  list.add_family<ViewerInput>();
  list.add_family<HostEvent>();
  list.add_struct<MonitorInfo>();
  list.add_family<DirectViewer>();
  list.add_family<DirectHost>();
  list.add_struct<direct_host::PakeAnswer>();
  return list;
}

constexpr NameList kMemberNames = all_member_names();
constexpr json::NameSet kNameSet(kMemberNames.names, kMemberNames.count);

template <class V>
lw::Result<V> decode_text(std::string_view text) {
  // One tape per thread, reused so small messages decode without allocating it.
  thread_local Tape tape;
  std::string error;
  std::optional<V> out;
  if (json::parse(text, kNameSet, tape, error)) {
    Reader r{tape, {}};
    out.emplace();
    if (!read_message(r, 0, *out)) {
      out.reset();
      error = std::move(r.error);
    }
  }
  if (tape.capacity() > kKeptTapeTokens) {
    Tape().swap(tape);
  } else {
    tape.clear();
  }
  if (!out) return lw::fail(std::move(error));
  return std::move(*out);
}

}  // namespace

lw::Result<HostToServer> decode_host_to_server(std::string_view text) {
  return decode_text<HostToServer>(text);
}
lw::Result<HostOwed> decode_host_owed(std::string_view text) { return decode_text<HostOwed>(text); }
lw::Result<ServerToHost> decode_server_to_host(std::string_view text) {
  return decode_text<ServerToHost>(text);
}
lw::Result<ServerToViewer> decode_server_to_viewer(std::string_view text) {
  return decode_text<ServerToViewer>(text);
}
lw::Result<ViewerControl> decode_viewer_control(std::string_view text) {
  return decode_text<ViewerControl>(text);
}
lw::Result<ViewerInput> decode_viewer_input(std::string_view text) {
  return decode_text<ViewerInput>(text);
}
lw::Result<HostEvent> decode_host_event(std::string_view text) {
  return decode_text<HostEvent>(text);
}
lw::Result<DirectViewer> decode_direct_viewer(std::string_view text) {
  return decode_text<DirectViewer>(text);
}
lw::Result<DirectHost> decode_direct_host(std::string_view text) {
  return decode_text<DirectHost>(text);
}

}  // namespace lw::protocol
