// Encoders: the canonical compact text of every family, written by hand into
// one string (no intermediate JSON tree).
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/json_text.h"
#include "protocol/message_specs.h"

namespace lw::protocol {
namespace {

// Room for most messages at once; the string grows past it when needed.
constexpr std::size_t kInitialCapacity = 128;

template <class V>
void write_message(std::string& out, const V& msg);
template <class T>
void write_record(std::string& out, const T& record);

void write_value(std::string& out, const std::string& v) { json::append_string(out, v); }
void write_value(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::append_string(out, *v);
  } else {
    out.append("null");
  }
}
void write_value(std::string& out, std::uint32_t v) { json::append_uint(out, v); }
void write_value(std::string& out, const std::optional<std::uint32_t>& v) {
  if (v) {
    json::append_uint(out, *v);
  } else {
    out.append("null");
  }
}
void write_value(std::string& out, std::uint8_t v) { json::append_uint(out, v); }
void write_value(std::string& out, std::int32_t v) { json::append_int(out, v); }
void write_value(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void write_value(std::string& out, float v) { json::append_float(out, v); }
void write_value(std::string& out, const HostEvent& v) { write_message(out, v); }
void write_value(std::string& out, const ViewerInput& v) { write_message(out, v); }
template <class R>
void write_value(std::string& out, const std::vector<R>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_record(out, list[i]);
  }
  out.push_back(']');
}

template <class M>
bool is_none(const M&) {
  return false;
}
template <class M>
bool is_none(const std::optional<M>& v) {
  return !v;
}

template <class T>
void write_fields(std::string& out, const T& value, bool first) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = value.*(field.member);
              if (field.omitted_when_none && is_none(member)) return;
              out.append(first ? field.prefix.substr(1) : field.prefix);
              write_value(out, member);
              first = false;
            }(),
            ...);
      },
      spec::Message<T>::fields);
}

template <class T>
void write_record(std::string& out, const T& record) {
  out.push_back('{');
  write_fields(out, record, /*first=*/true);
  out.push_back('}');
}

template <class V>
void write_message(std::string& out, const V& msg) {
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        out.append(spec::Message<T>::open);
        write_fields(out, variant, /*first=*/false);
        out.push_back('}');
      },
      msg);
}

template <class V>
std::string encode_family(const V& msg) {
  std::string out;
  out.reserve(kInitialCapacity);
  write_message(out, msg);
  return out;
}

template <class V>
std::string_view tag_in(const V& msg) {
  return spec::kTags<V>[msg.index()];
}

}  // namespace

std::string encode(const HostToServer& msg) { return encode_family(msg); }
std::string encode(const HostOwed& msg) { return encode_family(msg); }
std::string encode(const ServerToHost& msg) { return encode_family(msg); }
std::string encode(const ServerToViewer& msg) { return encode_family(msg); }
std::string encode(const ViewerControl& msg) { return encode_family(msg); }
std::string encode(const ViewerInput& msg) { return encode_family(msg); }
std::string encode(const HostEvent& msg) { return encode_family(msg); }
std::string encode(const DirectViewer& msg) { return encode_family(msg); }
std::string encode(const DirectHost& msg) { return encode_family(msg); }

std::string_view tag_of(const HostToServer& msg) { return tag_in(msg); }
std::string_view tag_of(const HostOwed& msg) { return tag_in(msg); }
std::string_view tag_of(const ServerToHost& msg) { return tag_in(msg); }
std::string_view tag_of(const ServerToViewer& msg) { return tag_in(msg); }
std::string_view tag_of(const ViewerControl& msg) { return tag_in(msg); }
std::string_view tag_of(const ViewerInput& msg) { return tag_in(msg); }
std::string_view tag_of(const HostEvent& msg) { return tag_in(msg); }
std::string_view tag_of(const DirectViewer& msg) { return tag_in(msg); }
std::string_view tag_of(const DirectHost& msg) { return tag_in(msg); }

}  // namespace lw::protocol
