/*
 * Tests the host settings record end to end. The JSON tests check the exact pretty text, the round
 * trip, what the reader takes and refuses, and that random edits never make it throw. The file
 * tests cover saves into a private folder, invalid files set aside, leftover temporaries cleaned
 * up, and fresh records when nothing can be read. The last tests cover which config folder is
 * chosen among older folder names, and where the host name comes from. Two sample records and
 * their expected texts are shared by many tests, and each file test works in its own temporary
 * directory.
 */
#include "host/config.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace lw::host {
namespace {

namespace fs = std::filesystem;

// Fixed 64-character values let the expected JSON texts below be built by concatenation.
const std::string kKey(64, 'a');
const std::string kSalt = "00112233445566778899aabb";
const std::string kSecret(64, 'b');
const std::string kHashA(64, 'c');
const std::string kHashB(64, 'd');

// Every member is set away from its default. The name mixes a quote, a tab, two control bytes, a
// slash and a non-ASCII letter, so that string escaping is exercised in both directions.
HostConfig full_config() {
  HostConfig c;
  c.server = "https://relay.example";
  c.id = "123456789";
  c.key = kKey;
  c.name = "Büro \"PC\"\t\x01\x7f/";
  c.permanent = Credentials{kSalt, kSecret};
  c.ask_to_accept = false;
  c.blank_screen_on_connect = true;
  c.lock_after_disconnect = true;
  // 18446744073709551615 is 2^64-1, the largest uint64. The reader must take it, while the 2^64
  // case in RefusesInvalidRecords must be refused.
  c.two_factor = TwoFactorConfig{"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 18446744073709551615u, {kHashA, kHashB}};
  c.run_server = true;
  c.internet = true;
  c.team_code = "ABCD-2345";
  c.turn_credentials_url = "https://turn.example/creds";
  return c;
}

const std::string kFullJson = "{\n"
                              "  \"server\": \"https://relay.example\",\n"
                              "  \"id\": \"123456789\",\n"
                              "  \"key\": \"" + kKey + "\",\n"
                              "  \"name\": \"Büro \\\"PC\\\"\\t\\u0001\x7f/\",\n"
                              "  \"permanent\": {\n"
                              "    \"salt\": \"" + kSalt + "\",\n"
                              "    \"secret\": \"" + kSecret + "\"\n"
                              "  },\n"
                              "  \"ask_to_accept\": false,\n"
                              "  \"blank_screen_on_connect\": true,\n"
                              "  \"lock_after_disconnect\": true,\n"
                              "  \"two_factor\": {\n"
                              "    \"secret\": \"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\",\n"
                              "    \"last_used_step\": 18446744073709551615,\n"
                              "    \"recovery_hashes\": [\n"
                              "      \"" + kHashA + "\",\n"
                              "      \"" + kHashB + "\"\n"
                              "    ]\n"
                              "  },\n"
                              "  \"run_server\": true,\n"
                              "  \"internet\": true,\n"
                              "  \"team_code\": \"ABCD-2345\",\n"
                              "  \"turn_credentials_url\": \"https://turn.example/creds\"\n"
                              "}";

// Unset optionals are written as explicit null rather than left out. An empty server is written as
// "" and empty recovery hashes as [].
const std::string kMinimalJson = "{\n"
                                 "  \"server\": \"\",\n"
                                 "  \"id\": null,\n"
                                 "  \"key\": \"" + kKey + "\",\n"
                                 "  \"name\": \"pc\",\n"
                                 "  \"permanent\": null,\n"
                                 "  \"ask_to_accept\": true,\n"
                                 "  \"blank_screen_on_connect\": false,\n"
                                 "  \"lock_after_disconnect\": false,\n"
                                 "  \"two_factor\": {\n"
                                 "    \"secret\": \"K\",\n"
                                 "    \"last_used_step\": null,\n"
                                 "    \"recovery_hashes\": []\n"
                                 "  },\n"
                                 "  \"run_server\": false,\n"
                                 "  \"internet\": false,\n"
                                 "  \"team_code\": null,\n"
                                 "  \"turn_credentials_url\": null\n"
                                 "}";

// Everything except key, name and two_factor comes from HostConfig's defaults, which must match
// kMinimalJson member for member.
HostConfig minimal_config() {
  HostConfig c;
  c.key = kKey;
  c.name = "pc";
  c.two_factor = TwoFactorConfig{"K", std::nullopt, {}};
  return c;
}

// Only the permission bits are returned. The stat result is not checked, so a missing path yields
// 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Writes straight to the path with no atomic save, so tests can plant broken files or foreign
// files.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be read compares as "<unreadable>", so the assertion fails with a visible
// value instead of on an empty optional.
std::string read_text(const fs::path& p) { return platform::read_file(p).value_or("<unreadable>"); }

// The exact text is checked first, then each record must parse back equal, which compares every
// member through operator==.
TEST(HostConfigJson, ExactPrettyTextAndRoundTrip) {
  EXPECT_EQ(host_config_json(full_config()), kFullJson);
  EXPECT_EQ(host_config_json(minimal_config()), kMinimalJson);
  for (const auto& config : {full_config(), minimal_config()}) {
    auto back = parse_host_config(host_config_json(config));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
  }
}

// An absent direct_path reads as true. The writer adds the member only when it is false, after
// turn_credentials_url, with the comma moved accordingly.
TEST(HostConfigJson, DirectPathIsOnUnlessTheFileTurnsItOff) {
  EXPECT_TRUE(parse_host_config(kMinimalJson)->direct_path);
  HostConfig off = minimal_config();
  off.direct_path = false;
  const std::string text = host_config_json(off);
  EXPECT_TRUE(text.ends_with("  \"turn_credentials_url\": null,\n  \"direct_path\": false\n}")) << text;
  EXPECT_EQ(*parse_host_config(text), off);
}

// server, key and name are the members the refusal cases show to be required.
TEST(HostConfigJson, AcceptsWhatTheReaderAllows) {
  const std::string core = R"("server":"s","key":"k","name":"n")";
  // Absent members take their defaults; unknown members are skipped.
  auto sparse = parse_host_config(" \r\n\t{" + core + R"(,"extra":{"deep":[1,{"x":null}]}} )" + "\n");
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->server, "s");
  EXPECT_FALSE(sparse->id);
  EXPECT_FALSE(sparse->permanent);
  EXPECT_TRUE(sparse->ask_to_accept);
  EXPECT_FALSE(sparse->blank_screen_on_connect || sparse->lock_after_disconnect || sparse->run_server ||
               sparse->internet);

  // A two_factor object with only a secret reads as no last step and no recovery hashes.
  auto two_factor = parse_host_config("{" + core + R"(,"two_factor":{"secret":"S"}})");
  ASSERT_TRUE(two_factor) << two_factor.error();
  EXPECT_EQ(two_factor->two_factor, (TwoFactorConfig{"S", std::nullopt, {}}));

  // The array form, nested records included; values after the fifth may be left off.
  auto array = parse_host_config(R"(["s", "7", "k", "n", ["salt", "secret"], false, true, false,
                                    ["S", 3, ["h"]]])");
  // In the array form the values are positional, in the same order as the object's members, and
  // nested records are arrays too: permanent is [salt, secret] and two_factor is [secret, step,
  // hashes].
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->id, "7");
  EXPECT_EQ(array->permanent, (Credentials{"salt", "secret"}));
  EXPECT_FALSE(array->ask_to_accept);
  EXPECT_TRUE(array->blank_screen_on_connect);
  EXPECT_EQ(array->two_factor, (TwoFactorConfig{"S", 3, {"h"}}));
  // Trailing values that are left off take their defaults, so the absent team_code reads as none.
  EXPECT_FALSE(array->team_code);
}

TEST(HostConfigJson, RefusesInvalidRecords) {
  const std::string core = R"("server":"s","key":"k","name":"n")";
  // These are refused: empty text, a leading byte-order mark, anything after the value (including
  // after a NUL), a missing name, null or wrong types in required fields, a repeated member, a
  // negative, fractional or 2^64 step, an out-of-range number even in a skipped member, a
  // backslash escape JSON does not define, an array shorter than five values, unclosed or very
  // deep nesting, and a bare number.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{" + core + "}",
      "{" + core + "} x",
      "{" + core + "}{}",
      "{" + core + "}" + std::string(1, '\0') + "x",
      R"({"server":"s","key":"k"})",
      R"({"server":null,"key":"k","name":"n"})",
      R"({"server":"s","key":"k","name":"n","server":"t"})",
      "{" + core + R"(,"ask_to_accept":null})",
      "{" + core + R"(,"run_server":1})",
      "{" + core + R"(,"id":5})",
      "{" + core + R"(,"permanent":{"salt":"x"}})",
      "{" + core + R"(,"two_factor":{"secret":"S","recovery_hashes":null}})",
      "{" + core + R"(,"two_factor":{"secret":"S","recovery_hashes":[1]}})",
      "{" + core + R"(,"two_factor":{"secret":"S","last_used_step":-1}})",
      "{" + core + R"(,"two_factor":{"secret":"S","last_used_step":1.5}})",
      "{" + core + R"(,"two_factor":{"secret":"S","last_used_step":18446744073709551616}})",
      "{" + core + R"(,"two_factor":{"secret":"S","last_used_step":1e400}})",
      "{" + core + R"(,"unknown":-1e400})",
      "{" + core + R"(,"name":"\xff"})",
      R"(["s", null, "k", "n"])",
      R"(["s", null, "k", "n", null, true, false, false, null, false, false, null, null, 1])",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
      std::string(100000, '['),
      "42",
  };
  // The message is cut to 80 characters so that the 100000-bracket case stays readable.
  for (const auto& text : cases) EXPECT_FALSE(parse_host_config(text)) << text.substr(0, 80);
}

// Whatever is in the file, reading it gives a record or an error, never a throw;
// a record it gives saves and reads back the same.
TEST(HostConfigJson, MutatedTextNeverThrows) {
  std::mt19937 rng(20261214);  // fixed seed: failures reproduce
  // Mutations draw from JSON punctuation, literal letters, digits, number signs, escape
  // characters, whitespace and two high bytes, so that they hit tokens, numbers, escapes and
  // encoding.
  const std::string alphabet = "{}[]\":,tfn0123456789-+.eE\\u \t\n\xff\xc3";
  for (int round = 0; round < 3000; ++round) {
    std::string text = kFullJson;
    // round % 4 gives one to four edits per text; round 7, for example, makes four.
    for (int e = 0; e <= round % 4; ++e) {
      // pos may equal size so that an insert can append; a replacement or an erase at that
      // position does nothing.
      const std::size_t pos = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: if (pos < text.size()) text[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: if (pos < text.size()) text.erase(pos, 1); break;
      }
    }
    Result<HostConfig> read = fail("not read");
    ASSERT_NO_THROW(read = parse_host_config(text)) << text;
    if (!read) continue;
    // Only accepted texts must round-trip, so the writer must reproduce whatever unusual content
    // the reader let through.
    auto again = parse_host_config(host_config_json(*read));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *read);
  }
}

// Errors name the member in backticks, prefixed by the enclosing record for nested ones. The last
// case checks that the input's own characters are not echoed.
TEST(HostConfigJson, ErrorsNameTheProblemButNotTheContents) {
  auto r = parse_host_config(R"({"server":"s","key":"k"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "member `name` is missing");
  r = parse_host_config(R"({"server":"s","key":"k","name":"n","permanent":{"salt":"s","secret":7}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "permanent: member `secret` must be a string");
  r = parse_host_config(R"({"server":"s","key":"topsecret-and-broken)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("topsecret"), std::string::npos) << r.error();
}

// dir is two levels below a fresh temporary directory and exists in no test at the start, so a
// save must create both levels.
class HostConfigFile : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp.path() / "cfg" / "Lanternwick";
  fs::path file = dir / "host.json";
};

// A single directory entry afterwards shows that the temporary file was renamed into place and not
// left behind.
TEST_F(HostConfigFile, SaveCreatesPrivateFolderAndFileAndLoadReadsItBack) {
  ASSERT_TRUE(save_host_config_to(file, full_config()));
  EXPECT_EQ(read_text(file), kFullJson);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load_host_config_from(file), full_config());
  // Only host.json is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Each load of a missing file draws a new 64-character lowercase hex key. Only a save makes the
// key stick.
TEST_F(HostConfigFile, MissingFileGivesAFreshRecordWithANewKeyEachTime) {
  const auto a = load_host_config_from(file);
  const auto b = load_host_config_from(file);
  EXPECT_EQ(a.key.size(), 64u);
  EXPECT_EQ(a.key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(a.server, "");
  EXPECT_TRUE(a.ask_to_accept);
  EXPECT_FALSE(fs::exists(dir)) << "loading creates nothing";

  ASSERT_TRUE(save_host_config_to(file, a));
  EXPECT_EQ(load_host_config_from(file).key, a.key);
}

// The bad file is renamed to a name starting with host.json.invalid- and a fresh record is
// returned. Its key differs from kKey, so nothing from the broken text is used.
TEST_F(HostConfigFile, InvalidFileIsSetAsideNotLost) {
  ASSERT_TRUE(platform::create_dirs(dir, 0700));
  const std::string broken = kFullJson.substr(0, kFullJson.size() - 1);  // no closing brace
  write_text(file, broken);

  const auto fresh = load_host_config_from(file);
  EXPECT_NE(fresh.key, kKey);
  EXPECT_FALSE(fresh.permanent);
  EXPECT_FALSE(fs::exists(file));

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir)) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("host.json.invalid-")) << aside[0];
  EXPECT_EQ(read_text(aside[0]), broken);

  // Saving the fresh record then leaves the old settings where they were put.
  ASSERT_TRUE(save_host_config_to(file, fresh));
  EXPECT_EQ(read_text(aside[0]), broken);

  // A second bad file in the same second gets a name of its own.
  write_text(file, "{}");
  load_host_config_from(file);
  EXPECT_EQ(read_text(aside[0]), broken);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// The save must write a temporary file and rename it, so that a process killed mid-write leaves
// the previous file untouched.
TEST_F(HostConfigFile, SaveKilledBeforeTheRenameLeavesTheOldFileWhole) {
  ASSERT_TRUE(save_host_config_to(file, minimal_config()));
  const auto before = read_text(file);
  // The old text stays under the 1 KiB limit, while the 4096-character name pushes the new text
  // well past it.
  ASSERT_LT(before.size(), 1024u);

  // The child may write at most 1 KiB per file; the bigger new text kills it
  // (SIGXFSZ) in the middle of writing the temporary file.
  HostConfig bigger = full_config();
  bigger.name = std::string(4096, 'x');
  // Only the forked child gets the file-size limit, so the parent's later saves are unaffected.
  // SIGXFSZ's default action ends the child, and exit code 3 would show a save that failed without
  // the signal.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = save_host_config_to(file, bigger);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  // Identical text and an equal parsed record show that the interrupted write never reached
  // host.json.
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(load_host_config_from(file), minimal_config());
  // The next save takes over the temp file the killed one left.
  ASSERT_TRUE(save_host_config_to(file, full_config()));
  // One entry shows that the killed child's temporary file did not survive the next save.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Load deletes every .host.json.tmp- file whatever its content, valid or not, but leaves the
// temporaries of other file names such as .hosts.json.
TEST_F(HostConfigFile, LoadRemovesTheCopiesOldInterruptedSavesLeft) {
  ASSERT_TRUE(save_host_config_to(file, full_config()));
  write_text(dir / ".host.json.tmp-3f9a0c11d2e4", kFullJson);
  write_text(dir / ".host.json.tmp-000000000000", "{");
  write_text(dir / ".hosts.json.tmp-3f9a0c11d2e4", "{}");  // another file's
  EXPECT_EQ(load_host_config_from(file), full_config());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".hosts.json.tmp-3f9a0c11d2e4", "host.json"}));
}

class ConfigFolder : public ::testing::Test {
 protected:
  test::TempDir base;
  void make_dir(std::string_view name) { fs::create_directory(base.path() / name); }
};

// Both older folders exist, yet only Pelliford is moved to the new name with its contents, so it
// is checked ahead of Ostrane. Once the new folder exists, the older ones are no longer looked at.
TEST_F(ConfigFolder, TakesOverTheFirstOlderFolderOnly) {
  make_dir("Ostrane");
  make_dir("Pelliford");
  write_text(base.path() / "Pelliford" / "host.json", "old");
  EXPECT_EQ(resolve_config_dir_in(base.path()), base.path() / "Lanternwick");
  EXPECT_EQ(read_text(base.path() / "Lanternwick" / "host.json"), "old");
  EXPECT_FALSE(fs::exists(base.path() / "Pelliford"));
  EXPECT_TRUE(fs::exists(base.path() / "Ostrane"));
  // The next start finds Lanternwick and leaves Ostrane alone.
  EXPECT_EQ(resolve_config_dir_in(base.path()), base.path() / "Lanternwick");
  EXPECT_TRUE(fs::exists(base.path() / "Ostrane"));
}

// With Gannetry and Ostrane present, Gannetry is never taken. An empty base yields the new path
// without creating it.
TEST_F(ConfigFolder, OlderNamesInOrderAndNothingCreated) {
  make_dir("Gannetry");
  make_dir("Ostrane");
  EXPECT_EQ(resolve_config_dir_in(base.path()), base.path() / "Lanternwick");
  EXPECT_TRUE(fs::exists(base.path() / "Gannetry"));

  test::TempDir empty;
  EXPECT_EQ(resolve_config_dir_in(empty.path()), empty.path() / "Lanternwick");
  EXPECT_FALSE(fs::exists(empty.path() / "Lanternwick"));

  // Anything at the new name is taken as it is, a plain file too; saves then fail.
  test::TempDir odd;
  // A plain file at the new name counts as present, so Pelliford is not moved. Saving beneath a
  // file fails, and loading falls back to a fresh record.
  write_text(odd.path() / "Lanternwick", "not a folder");
  fs::create_directory(odd.path() / "Pelliford");
  const auto dir = resolve_config_dir_in(odd.path());
  EXPECT_EQ(dir, odd.path() / "Lanternwick");
  EXPECT_TRUE(fs::exists(odd.path() / "Pelliford"));
  EXPECT_FALSE(save_host_config_to(dir / "host.json", minimal_config()));
  EXPECT_FALSE(load_host_config_from(dir / "host.json").permanent);
}

// The first argument is used as given, trailing space included, unless it is null or not UTF-8. An
// empty first argument skips the second and goes straight to the file. The file's text is trimmed,
// a blank file gives "", and only a missing file gives the default name.
TEST(HostName, Table) {
  test::TempDir tmp;
  const auto etc = tmp.path() / "hostname";
  const auto missing = tmp.path() / "missing";
  write_text(etc, "  from-file \n");
  const auto blank = tmp.path() / "blank";
  write_text(blank, " \n\t");

  struct Case {
    const char* computername;
    const char* hostname;
    fs::path file;
    std::string expected;
  };
  const Case cases[] = {
      {"DESK-1 ", "ignored", etc, "DESK-1 "},
      {nullptr, "box", etc, "box"},
      {"\xff", "box", etc, "box"},        // not UTF-8: the next variable is tried
      {"", "box", etc, "from-file"},      // empty: no fallback to HOSTNAME
      {nullptr, nullptr, etc, "from-file"},
      {nullptr, nullptr, blank, ""},
      {nullptr, nullptr, missing, "Lanternwick PC"},
  };
  // Each case passes the values as arguments, so the test needs no real environment variables.
  for (const auto& c : cases) EXPECT_EQ(host_name_from(c.computername, c.hostname, c.file), c.expected);
}

}  // namespace
}  // namespace lw::host
