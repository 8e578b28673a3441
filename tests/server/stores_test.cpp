// hosts.json, audit.log and the admin token: exact file forms and how bad files are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/files.h"
#include "server/admin_token.h"
#include "server/audit.h"
#include "server/audit_log.h"
#include "server/known_host_store.h"
#include "server/known_hosts.h"
#include "server/state.h"
#include "support/kill_while_saving.h"
#include "support/temp_dir.h"

namespace lw::server {
namespace {

// Writes the bytes exactly as given, replacing any earlier content; the temporary stream is closed
// at the end of the statement, so the file is complete before the next line reads it.
void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
// An unreadable or absent file reads as "<missing>", so it can never equal an expected empty text.
std::string read(const std::filesystem::path& p) { return platform::read_file(p).value_or("<missing>"); }

// The quote in the name and the line feed in the note exercise escaping; the last two members are
// left empty, so the formatted host ends at "note".
KnownHost sample_host() {
  return KnownHost{std::string(64, 'a'), "Desk \"1\"", "Linux", "0.1.0", "192.0.2.7", 1700000000, "note\n", {}, ""};
}

TEST(KnownHostsFile, EmptyTableIsTwoBraces) { EXPECT_EQ(format_known_hosts({}), "{}"); }

// The expected text fixes the whole layout: two-space indents, members in declaration order,
// escaped quotes and line feeds. Parsing it back must give the same table, so format and parse are
// each other's inverse here.
TEST(KnownHostsFile, OneHostIsPrettyPrintedInMemberOrder) {
  KnownHostTable t{{"123456789", sample_host()}};
  std::string expected =
      "{\n  \"123456789\": {\n    \"key_hash\": \"" + std::string(64, 'a') +
      "\",\n    \"name\": \"Desk \\\"1\\\"\",\n    \"os\": \"Linux\",\n    \"version\": \"0.1.0\",\n"
      "    \"last_ip\": \"192.0.2.7\",\n    \"last_seen\": 1700000000,\n    \"note\": \"note\\n\"\n  }\n}";
  EXPECT_EQ(format_known_hosts(t), expected);
  EXPECT_EQ(parse_known_hosts(expected), t);
}

// Unknown members such as "extra" are ignored, and a missing note reads as empty. Any flaw in the
// file gives an empty table, never a partial one: trailing text, a missing last_ip, a negative or
// mistyped value, a key that is not UTF-8, an array, or no text at all.
TEST(KnownHostsFile, ReadingRules) {
  const std::string ok = R"({"1234567": {"key_hash":"k","name":"n","os":"o","version":"v","last_ip":"i","last_seen":5,"extra":1}})";
  auto t = parse_known_hosts(ok);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t["1234567"].note, "");
  EXPECT_EQ(t["1234567"].last_seen, 5u);
  for (const std::string& bad : std::vector<std::string>{
           ok + " x",                                                                    // trailing text
           R"({"1": {"key_hash":"k","name":"n","os":"o","version":"v","last_seen":5}})",  // no last_ip
           R"({"1": {"key_hash":"k","name":"n","os":"o","version":"v","last_ip":"i","last_seen":-5}})",
           R"({"1": {"key_hash":"k","name":"n","os":"o","version":"v","last_ip":"i","last_seen":5,"note":3}})",
           std::string("{\"\xff\": 1}"), "[]", ""}) {
    EXPECT_TRUE(parse_known_hosts(bad).empty()) << bad;
  }
  // Trailing whitespace, unlike other trailing text, is accepted.
  EXPECT_EQ(parse_known_hosts(ok + " \t\r\n").size(), 1u);
}

// When and from where an id first registered follow the note; a file
// without them (of an older version) still reads, its hosts without them.
TEST(KnownHostsFile, FirstSeenFollowsTheNoteAndMayBeMissing) {
  KnownHost h = sample_host();
  h.first_seen = 1699990000;
  h.first_ip = "198.51.100.4";
  const std::string text = format_known_hosts({{"123456789", h}});
  EXPECT_TRUE(text.ends_with(
      "    \"note\": \"note\\n\",\n    \"first_seen\": 1699990000,\n    \"first_ip\": \"198.51.100.4\"\n  }\n}"))
      << text;
  EXPECT_EQ(parse_known_hosts(text), (KnownHostTable{{"123456789", h}}));
  const std::string old = R"({"1234567": {"key_hash":"k","name":"n","os":"o","version":"v","last_ip":"i","last_seen":5}})";
  EXPECT_FALSE(parse_known_hosts(old).at("1234567").first_seen);
  for (const char* member : {R"("first_seen":-1)", R"("first_seen":"5")", R"("first_ip":3)"}) {
    auto bad = old;
    // Inserting two characters before the end puts the member just ahead of the closing "}}", so
    // it lands inside the host object.
    bad.insert(bad.size() - 2, std::string(",") + member);
    EXPECT_TRUE(parse_known_hosts(bad).empty()) << bad;
  }
}

// Changes are made under store.mutex(), and request_save_locked hands back a ticket. After
// flush(ticket) returns, the file already holds that table.
TEST(KnownHostsFile, StoreWritesTheLatestTableAndFlushes) {
  test::TempDir dir;
  auto file = dir.path() / "hosts.json";
  {
    KnownHostStore store(file, {});
    std::uint64_t ticket;
    {
      std::lock_guard lock(store.mutex());
      store.table()["111111"] = sample_host();
      ticket = store.request_save_locked();
    }
    store.flush(ticket);
    EXPECT_EQ(read(file), format_known_hosts(store.table()));
    // This lock is declared after the store, so it is released before the store's destructor runs
    // at the end of the block.
    std::lock_guard lock(store.mutex());
    store.table()["222222"] = sample_host();
    store.request_save_locked();
  }
  // Destroying the store writes what was asked for.
  EXPECT_EQ(parse_known_hosts(read(file)).size(), 2u);
}

// The callback runs after each kill of the save loop. It checks that the file still parses to a
// non-empty table and records the most temp files seen at any one time. At least 20 rounds ensure
// enough kills landed during saves.
TEST(KnownHostsFile, StoreKilledWhileSavingLeavesAWholeFileAndOneTempFileAtMost) {
  test::TempDir dir;
  const auto file = dir.path() / "hosts.json";
  write(file, format_known_hosts({{"111111", sample_host()}}));
  write(dir.path() / ".hosts.json.tmp-3f9a0c11d2e4", "{");  // left by an older version
  int most_left = 0;
  const int rounds = test::kill_while_saving(LW_SAVE_LOOP, "hosts", dir.path(), [&] {
    EXPECT_FALSE(parse_known_hosts(read(file)).empty());
    most_left = std::max(most_left, test::count_named(dir.path(), ".hosts.json.tmp"));
  });
  EXPECT_GE(rounds, 20);
  EXPECT_LE(most_left, 1);
}

TEST(AuditFile, EntryLineFormAndReading) {
  // An absent host_id and sid are written as null, while parsing accepts them missing and
  // tolerates surrounding whitespace. A missing detail is rejected, as is a sid of 4294967296
  // (2^32), which does not fit 32 bits.
  AuditEntry e{17, "connect_attempt", "123456789", 3, "::1", ""};
  EXPECT_EQ(format_audit_entry(e),
            R"({"ts":17,"event":"connect_attempt","host_id":"123456789","sid":3,"ip":"::1","detail":""})");
  AuditEntry host_event{18, "host_online", std::nullopt, std::nullopt, "x", "d"};
  EXPECT_EQ(format_audit_entry(host_event), R"({"ts":18,"event":"host_online","host_id":null,"sid":null,"ip":"x","detail":"d"})");
  EXPECT_EQ(parse_audit_entry(R"(  {"ts":18,"event":"host_online","ip":"x","detail":"d"}  )"), host_event);
  EXPECT_FALSE(parse_audit_entry(R"({"ts":18,"event":"e","ip":"x"})"));
  EXPECT_FALSE(parse_audit_entry(R"({"ts":18,"event":"e","ip":"x","detail":"","sid":4294967296})"));
}

// The limit counts lines from the end of the file, not entries. In this file the lines are 1, 2
// (its CR dropped), an empty line, and 3. A limit of 3 takes 2, the empty line and 3, which yields
// entries 3 and 2, newest first.
TEST(AuditFile, ReadAuditCountsLinesNewestFirst) {
  test::TempDir dir;
  auto file = dir.path() / "audit.log";
  auto line = [](int ts) { return format_audit_entry({static_cast<std::uint64_t>(ts), "e", {}, {}, "", ""}); };
  write(file, line(1) + "\n" + line(2) + "\r\n\n" + line(3));  // last line without a line end
  auto got = read_audit(file, 3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ts, 3u);
  EXPECT_EQ(got[1].ts, 2u);
  EXPECT_EQ(read_audit(file, 10).size(), 3u);
  EXPECT_TRUE(read_audit(file, 0).empty());
  // A missing file gives an empty list rather than an error.
  EXPECT_TRUE(read_audit(dir.path() / "missing.log", 10).empty());

}

TEST(AuditFile, ABadLineHidesNothingAroundIt) {
  test::TempDir dir;
  auto file = dir.path() / "audit.log";
  auto line = [](int ts) { return format_audit_entry({static_cast<std::uint64_t>(ts), "e", {}, {}, "", ""}); };
  const std::string torn = R"({"ts":2,"event":"host_offl)";
  const std::string cut_in_a_character =
      std::string(R"({"ts":2,"event":"host_online","ip":"","detail":")") + "\xe7\x81";
  struct Case {
    const char* what;
    std::string text;
  };
  // Each case has one unreadable line between entries 1 and 4. In the first two cases, entry 3
  // shares that line and is lost with it, so only 4 and 1 come back.
  for (const Case& c : std::vector<Case>{
           {"torn line glued to the next entry", line(1) + "\n" + torn + line(3) + "\n" + line(4) + "\n"},
           {"line cut inside a character", line(1) + "\n" + cut_in_a_character + line(3) + "\n" + line(4) + "\n"},
           {"bytes that are not UTF-8", line(1) + "\n\xff\xfe\n" + line(4) + "\n"},
           {"no final line feed, CR LF ends", line(1) + "\r\n\xc3\r\n" + line(4)},
       }) {
    write(file, c.text);
    auto got = read_audit(file, 10);
    ASSERT_EQ(got.size(), 2u) << c.what;
    EXPECT_EQ(got[0].ts, 4u) << c.what;
    EXPECT_EQ(got[1].ts, 1u) << c.what;
    // The bad line is taken like any other: it counts against the limit.
    EXPECT_EQ(read_audit(file, 2).size(), 1u) << c.what;
  }
}

// The inner scope closes the log before the file is read back. Existing content must be kept, not
// truncated.
TEST(AuditFile, AppendsWithoutTruncatingAndEndsACutLineFirst) {
  test::TempDir dir;
  auto file = dir.path() / "audit.log";
  const AuditEntry entry{5, "host_offline", "123456", {}, "ip", ""};
  // A line cut by a kill in the middle of an append gets its line feed, so the
  // next entry stands on a line of its own.
  for (std::string old : {"old line\n", "old li", ""}) {
    write(file, old);
    {
      auto log = AuditLog::open(file);
      ASSERT_TRUE(log);
      (*log)->append(entry);
    }
    // Example: "old li" is expected as "old li\n" followed by the entry line, while "" and "old
    // line\n" are left as they are.
    std::string ended = old.empty() || old.back() == '\n' ? old : old + "\n";
    EXPECT_EQ(read(file), ended + format_audit_entry(entry) + "\n") << old;
  }
}

// choose_admin_token takes the environment value when it is non-empty, untrimmed. Otherwise it
// reads the file, trimmed. If neither gives a token, it writes a fresh one to the file.
TEST(AdminToken, SourcesInOrder) {
  test::TempDir dir;
  auto file = dir.path() / "admin_token";

  // A fresh token: 32 lower-case hex digits, no line end, private file.
  auto fresh = choose_admin_token(dir.path(), std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->value.size(), 32u);
  EXPECT_EQ(fresh->value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read(file), fresh->value);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The source text describes where the token came from and must not reveal the token itself.
  EXPECT_EQ(fresh->source.find(fresh->value), std::string::npos);

  // Read back, trimmed; the environment wins exactly as set; an empty one does not count.
  write(file, "  \u3000secret\n");
  EXPECT_EQ(choose_admin_token(dir.path(), std::nullopt)->value, "secret");
  EXPECT_EQ(choose_admin_token(dir.path(), std::string(" env ")).value().value, " env ");
  EXPECT_EQ(choose_admin_token(dir.path(), std::string("")).value().value, "secret");

  // Blank or non-UTF-8 files are replaced.
  for (std::string bad : std::vector<std::string>{" \n\t", "\xff\xfe"}) {
    write(file, bad);
    auto t = choose_admin_token(dir.path(), std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value.size(), 32u);
    EXPECT_EQ(read(file), t->value);
  }
}

TEST(ServerState, LoadsAFolderAndKeepsItAcrossStarts) {
  test::TempDir dir;
  auto data = dir.path() / "a" / "b";
  std::string token;
  {
    // The nested folder a/b does not exist beforehand, so loading must create it along with
    // audit.log.
    auto s = load_rendezvous_state(data, {});
    ASSERT_TRUE(s) << s.error();
    token = (*s)->admin_token;
    EXPECT_TRUE(std::filesystem::exists(data / "audit.log"));
    EXPECT_TRUE((*s)->known->table().empty());
    EXPECT_FALSE((*s)->trust_proxy);
    append_audit(**s, "host_offline", "123456", {}, "ip", "");
  }
  {
    auto again = load_rendezvous_state(data, {std::nullopt, std::string("1")});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->admin_token, token);
    EXPECT_TRUE((*again)->trust_proxy);
    EXPECT_EQ(read_audit(data / "audit.log", 10).size(), 1u);
    // One state per folder while it lives.
    auto beside = load_rendezvous_state(data, {});
    ASSERT_FALSE(beside);
    EXPECT_NE(beside.error().find("another server is running with the data folder " + data.string()),
              std::string::npos)
        << beside.error();
  }
  // Only exactly "1" enables trust_proxy. Each state here is a temporary released at the end of
  // its statement, which frees the folder for the next iteration.
  for (std::string off : std::vector<std::string>{"true", "01", " 1", "1 ", ""}) {
    EXPECT_FALSE((*load_rendezvous_state(data, {std::nullopt, off}))->trust_proxy) << off;
  }
}

TEST(ServerState, UnusableFolderFailsTheLoad) {
  test::TempDir dir;
  write(dir.path() / "file", "x");
  // A path beneath a regular file cannot be created, so the load fails.
  EXPECT_FALSE(load_rendezvous_state(dir.path() / "file" / "sub", {}));
  // audit.log that cannot be opened for appending (a folder in its place).
  std::filesystem::create_directories(dir.path() / "d" / "audit.log");
  auto r = load_rendezvous_state(dir.path() / "d", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("audit.log"), std::string::npos);
}

}  // namespace
}  // namespace lw::server
