#include "server/known_hosts.h"

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "platform/files.h"

namespace lw::server {

namespace {

using ojson = nlohmann::ordered_json;

bool read_string(const nlohmann::json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Written field by field rather than through a JSON tree: a large table is
// saved often, and the text is all that is needed.
std::string format_known_hosts(const KnownHostTable& table) {
  if (table.empty()) return "{}";
  auto quoted = [](const std::string& s) { return ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace); };
  std::string out = "{\n";
  bool first = true;
  for (const auto& [id, h] : table) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + quoted(id) + ": {\n";
    out += "    \"key_hash\": " + quoted(h.key_hash) + ",\n";
    out += "    \"name\": " + quoted(h.name) + ",\n";
    out += "    \"os\": " + quoted(h.os) + ",\n";
    out += "    \"version\": " + quoted(h.version) + ",\n";
    out += "    \"last_ip\": " + quoted(h.last_ip) + ",\n";
    out += "    \"last_seen\": " + std::to_string(h.last_seen) + ",\n";
    out += "    \"note\": " + quoted(h.note) + "\n  }";
  }
  out += "\n}";
  return out;
}

KnownHostTable parse_known_hosts(std::string_view text) {
  if (!utf8::is_valid(text)) return {};
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return {};
  KnownHostTable table;
  for (const auto& [id, value] : j.items()) {
    if (!value.is_object()) return {};
    KnownHost h;
    if (!read_string(value, "key_hash", h.key_hash, true) || !read_string(value, "name", h.name, true) ||
        !read_string(value, "os", h.os, true) || !read_string(value, "version", h.version, true) ||
        !read_string(value, "last_ip", h.last_ip, true) || !read_string(value, "note", h.note, false)) {
      return {};
    }
    auto seen = value.find("last_seen");
    if (seen == value.end() || !seen->is_number_unsigned()) return {};
    h.last_seen = seen->get<std::uint64_t>();
    table[id] = std::move(h);
  }
  return table;
}

KnownHostStore::KnownHostStore(std::filesystem::path file, KnownHostTable initial)
    : file_(std::move(file)), table_(std::move(initial)) {
  // Copies of the table that interrupted writes of earlier versions left.
  platform::remove_stale_temp_files(file_);
  saver_ = std::thread([this] { saver_loop(); });
}

KnownHostStore::~KnownHostStore() {
  {
    std::lock_guard lock(save_mu_);
    stopping_ = true;
  }
  save_cv_.notify_all();
  saver_.join();
}

std::uint64_t KnownHostStore::request_save_locked() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(save_mu_);
    ticket = ++requested_;
  }
  save_cv_.notify_all();
  return ticket;
}

void KnownHostStore::flush(std::uint64_t ticket) {
  std::unique_lock lock(save_mu_);
  save_cv_.wait(lock, [&] { return done_ >= ticket || (stopping_ && done_ >= requested_); });
}

void KnownHostStore::flush_all() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(save_mu_);
    ticket = requested_;
  }
  flush(ticket);
}

void KnownHostStore::saver_loop() {
  std::unique_lock lock(save_mu_);
  for (;;) {
    save_cv_.wait(lock, [&] { return requested_ > done_ || stopping_; });
    if (requested_ == done_) return;  // stopping with nothing left to write
    lock.unlock();
    // Take the ticket and the table together, so the written text holds every
    // change that ticket stands for.
    std::string text;
    std::uint64_t ticket;
    {
      std::lock_guard table_lock(mu_);
      {
        std::lock_guard l(save_mu_);
        ticket = requested_;
      }
      text = format_known_hosts(table_);
    }
    // A failed save is not reported: the table in memory stays authoritative
    // and the next save writes it again.
    (void)platform::write_file_atomic(file_, text, 0600);
    lock.lock();
    done_ = ticket;
    save_cv_.notify_all();
  }
}

}  // namespace lw::server
