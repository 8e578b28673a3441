// The table of every host that ever registered, kept in hosts.json.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lw::server {

struct KnownHost {
  std::string key_hash;  // SHA-256 of the device key, 64 lower-case hex digits
  std::string name;
  std::string os;
  std::string version;
  std::string last_ip;
  std::uint64_t last_seen = 0;  // Unix seconds
  std::string note;
  bool operator==(const KnownHost&) const = default;
};

using KnownHostTable = std::map<std::string, KnownHost>;

// The pretty-printed file text: "{}" when empty, otherwise two-space indents,
// members in declaration order, no line end after the final brace.
std::string format_known_hosts(const KnownHostTable& table);

// Reads a hosts.json text. Anything that is not exactly one valid table (bad
// UTF-8, a missing or mistyped member, trailing text) gives an empty table.
KnownHostTable parse_known_hosts(std::string_view text);

// The table behind its lock, and the writer of hosts.json. A save request made
// under the lock is written soon after by a background thread, always with the
// latest table, so a burst of registrations costs one write and the lock is
// never held across file work. flush() waits until every earlier request is on
// disk.
class KnownHostStore {
 public:
  KnownHostStore(std::filesystem::path file, KnownHostTable initial);
  ~KnownHostStore();
  KnownHostStore(const KnownHostStore&) = delete;
  KnownHostStore& operator=(const KnownHostStore&) = delete;

  // The table's lock; hold it while reading or changing table().
  std::mutex& mutex() { return mu_; }
  KnownHostTable& table() { return table_; }

  // Asks for a save of the table as it stands; call with mutex() held. Returns
  // a ticket for flush().
  std::uint64_t request_save_locked();
  // Waits until the save of `ticket` (or a later one) has been attempted. Call
  // without mutex() held.
  void flush(std::uint64_t ticket);
  // Waits for every save asked for so far.
  void flush_all();

 private:
  void saver_loop();

  std::filesystem::path file_;
  std::mutex mu_;
  KnownHostTable table_;

  std::mutex save_mu_;
  std::condition_variable save_cv_;
  std::uint64_t requested_ = 0;  // under save_mu_
  std::uint64_t done_ = 0;       // under save_mu_
  bool stopping_ = false;        // under save_mu_
  std::thread saver_;
};

}  // namespace lw::server
