// What the audit reader holds, counted by this binary's own operator new (so
// it runs alone): a line of any length is passed over without being held.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "server/audit.h"
#include "support/temp_dir.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void counted(void* p) {
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  counted(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace lw::server {
namespace {

std::string line(int ts) { return format_audit_entry({static_cast<std::uint64_t>(ts), "e", {}, {}, "", ""}) + "\n"; }

TEST(AuditReadMemory, ALineOfAnyLengthIsPassedOverWithoutBeingHeld) {
  test::TempDir dir;
  const auto file = dir.path() / "audit.log";
  // Ordinary entries over several of the reader's blocks, then a 64 MiB line
  // (as an earlier version could write; its middle a hole of zeros), then two more.
  {
    std::ofstream out(file, std::ios::binary);
    for (int ts = 1; ts <= 3000; ++ts) out << line(ts);
    out << R"({"ts":0,"event":"e","ip":"","detail":")";
  }
  std::filesystem::resize_file(file, std::filesystem::file_size(file) + (64u << 20));
  std::ofstream(file, std::ios::binary | std::ios::app) << "\"}\n" << line(3001) << line(3002);

  // The last four lines: two entries, the long line (taken, not returned), one entry.
  peak_bytes = live_bytes.load();
  const std::size_t before = live_bytes;
  auto newest = read_audit(file, 4);
  const std::size_t held = peak_bytes - before;
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].ts, 3002u);
  EXPECT_EQ(newest[2].ts, 3000u);
  EXPECT_LT(held, std::size_t{1} << 20) << "bytes held while reading";

  auto all = read_audit(file, 5000);
  ASSERT_EQ(all.size(), 3002u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].ts, 3002 - i) << i;
}

}  // namespace
}  // namespace lw::server
