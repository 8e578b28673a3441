// `lanternwick host` as a process: a one-run server stays out of host.json, the
// settings options change host.json as the desktop's settings would, one host
// runs per settings folder and its own server shares no data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/version.h"
#include "host/config.h"
#include "host/totp.h"
#include "host/two_factor.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "protocol/hashes.h"
#include "support/held_ports.h"
#include "support/process.h"
#include "support/server/http_client.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/terminal_job.h"
#include "support/wait_for.h"

namespace lw::host {
namespace {

class HostCommand : public ::testing::Test {
 protected:
  std::filesystem::path config_file() const { return home.path() / "Lanternwick" / "host.json"; }
  HostConfig stored() const { return load_host_config_from(config_file()); }
  void store(const HostConfig& c) const { ASSERT_TRUE(save_host_config_to(config_file(), c).ok()); }

  // `lanternwick host ARGS` with this test's settings folder.
  std::unique_ptr<lw::test::Process> run(std::vector<std::string> args) const {
    args.insert(args.begin(), "host");
    return program(std::move(args));
  }
  // `lanternwick ARGS` (the desktop, or a command) with this test's folders.
  std::unique_ptr<lw::test::Process> program(std::vector<std::string> args) const {
    return std::make_unique<lw::test::Process>(LW_PROGRAM, args, environment());
  }
  // What the program runs with: this test's folders, no display, the test pattern.
  std::map<std::string, std::string> environment() const {
    const std::filesystem::path run_dir = home.path() / "run";
    std::filesystem::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0700);
    return {{"XDG_CONFIG_HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", run_dir.string()},
            {"DISPLAY", ""},
            {"OSTRANE_TEST_PATTERN", "1"}};
  }
  // Settings that reach `server` and start nothing else: no server of their
  // own, no direct path.
  void store_for(const lw::test::TestServer& server) const {
    HostConfig c = fresh_host_config();
    c.server = "http://127.0.0.1:" + std::to_string(server.port());
    c.direct_path = false;
    store(c);
  }
  std::string config_bytes() const {
    auto text = platform::read_file(config_file());
    return text ? *text : "(unreadable: " + text.error() + ")";
  }
  // Runs a settings option to its end with `input` on standard input.
  int settle(std::vector<std::string> args, const std::string& input = "") {
    auto p = run(std::move(args));
    p->write(input);
    int code = p->wait_exit();
    out = p->out_text();
    err = p->err_text();
    return code;
  }

  // `lanternwick server` on a free loopback port, its files in this test's
  // settings folder; its port once it listens.
  std::uint16_t start_server() {
    server_process = std::make_unique<lw::test::Process>(
        LW_PROGRAM, std::vector<std::string>{"server", "--listen", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home.path().string()}});
    auto port = server_process->wait_err(std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    if (port.empty()) return 0;
    return static_cast<std::uint16_t>(std::stoi(port[1]));
  }

  lw::test::TempDir home;
  std::unique_ptr<lw::test::Process> server_process;
  std::string out, err;
};

// `--version` shows the program's version; the host registers with the fixed
// version of the host component, which a server lists.
TEST_F(HostCommand, ShowsTheProgramVersionAndRegistersTheAgentVersion) {
  lw::test::Process version(LW_PROGRAM, {"--version"});
  auto shown = version.wait_out(std::regex("^Lanternwick (\\S+)$"));
  ASSERT_FALSE(shown.empty()) << version.out_text();
  EXPECT_EQ(shown[1].str(), lw::kVersion);
  EXPECT_EQ(version.wait_exit(), 0);

  const std::uint16_t port = start_server();
  ASSERT_NE(port, 0) << server_process->err_text();
  auto host = run({"--server", "http://127.0.0.1:" + std::to_string(port)});
  auto id = host->wait_out(std::regex("^ID: (\\d+)"));
  ASSERT_FALSE(id.empty()) << host->out_text() << host->err_text();

  std::ifstream token_file(home.path() / "Lanternwick" / "server" / "admin_token");
  std::string token;
  std::getline(token_file, token);
  auto listed = lw::test::http_request(port, "GET", "/api/hosts", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto hosts = nlohmann::json::parse(listed.body);
  ASSERT_EQ(hosts.size(), 1u) << listed.body;
  EXPECT_EQ(hosts[0]["id"], id[1].str());
  EXPECT_EQ(hosts[0]["version"], std::string("0.1.0"));
}

// Every file a server and a host write in the settings folder is readable by
// its owner alone, also an audit log that an earlier version left readable
// by everyone.
TEST_F(HostCommand, EveryFileWrittenIsTheOwnersAlone) {
  const auto folder = home.path() / "Lanternwick";
  const auto audit_log = folder / "server" / "audit.log";
  // The folders as the program makes them; only the log is too wide.
  std::filesystem::create_directories(audit_log.parent_path());
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(audit_log.parent_path().c_str(), 0700), 0);
  const std::string old_entry = R"({"ts":1,"event":"server_start","host_id":null,"sid":null,"ip":"","detail":""})";
  std::ofstream(audit_log) << old_entry << "\n";
  ASSERT_EQ(::chmod(audit_log.c_str(), 0644), 0);

  const std::uint16_t port = start_server();
  ASSERT_NE(port, 0) << server_process->err_text();
  auto host = run({"--server", "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(host->wait_out(std::regex("^ID: \\d+")).empty()) << host->out_text() << host->err_text();
  EXPECT_TRUE(lw::test::wait_for([&] { return stored().id.has_value(); })) << host->err_text();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();
  server_process->signal(SIGTERM);
  EXPECT_EQ(server_process->wait_exit(), 0) << server_process->err_text();

  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    const auto name = std::filesystem::relative(entry.path(), folder).string();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      files.insert(name);
    }
  }
  for (const char* written :
       {"host.json", "server/hosts.json", "server/audit.log", "server/admin_token", "server/server.lock"})
    EXPECT_TRUE(files.contains(written)) << written << " was not written";
  std::ifstream kept(audit_log);
  std::string first;
  std::getline(kept, first);
  EXPECT_EQ(first, old_entry) << "the log is added to, not started anew";
}

TEST_F(HostCommand, ServerGivenForOneRunIsNeverStored) {
  lw::test::TestServer server;
  HostConfig before = fresh_host_config();
  store(before);
  auto host = run({"--server", "http://127.0.0.1:" + std::to_string(server.port())});
  // Approval is on and nobody can answer: the start says what viewers need.
  EXPECT_FALSE(host->wait_out(std::regex("viewers need the permanent password.*--set-password")).empty());
  auto id = host->wait_out(std::regex("^ID: (\\d+)"));
  ASSERT_FALSE(id.empty()) << host->out_text();
  const std::string registered = id[1];
  // The running host would write over a change made beside it: none is made.
  EXPECT_EQ(settle({"--approval", "off"}), 1);
  EXPECT_NE(err.find("a host is running with these settings"), std::string::npos) << err;
  EXPECT_EQ(settle({"--show"}), 0) << "looking is fine";
  // The agent saves the record when it first gets its id.
  EXPECT_TRUE(lw::test::wait_for([&] { return stored().id.has_value(); })) << host->err_text();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();

  HostConfig after = stored();
  EXPECT_EQ(after.id, registered);
  EXPECT_EQ(after.server, "");
  EXPECT_FALSE(after.run_server);
  EXPECT_EQ(after.key, before.key);
}

// Counts the writes of host.json in a folder that failed from now on: each
// removes its temp file again, where one that works renames it.
class FailedWrites {
 public:
  explicit FailedWrites(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_DELETE);
  }
  ~FailedWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  FailedWrites(const FailedWrites&) = delete;
  FailedWrites& operator=(const FailedWrites&) = delete;
  int count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        if (e->len > 0 && std::string(e->name) == ".host.json.tmp") ++failed_;
        at += sizeof(inotify_event) + e->len;
      }
    }
    return failed_;
  }

 private:
  int fd_;
  int failed_ = 0;
};

// A host whose settings folder is full when it first registers keeps the id
// the server gave it: the failed write is said once, tried again, and lands
// as soon as there is room, with no further change; the next start registers
// under the same id.
TEST_F(HostCommand, NewIdReachesAFullSettingsFolderOnceThereIsRoom) {
  const auto folder = config_file().parent_path();
  std::filesystem::create_directories(folder);
  lw::test::SmallDisk disk(folder, 256);
  if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  lw::test::TestServer server;
  HostConfig c = fresh_host_config();
  c.server = "http://127.0.0.1:" + std::to_string(server.port());
  c.direct_path = false;
  ASSERT_TRUE(save_host_config_to(disk.view(config_file()), c).ok());
  auto on_disk = [&] { return load_host_config_from(disk.view(config_file())); };
  ASSERT_GT(disk.fill(), 0u);
  FailedWrites failed(disk.view(folder));

  auto host = disk.run(LW_PROGRAM, {"host"}, environment());
  auto id = host->wait_out(std::regex("^ID: (\\d+)$"));
  ASSERT_FALSE(id.empty()) << host->out_text() << host->err_text();
  const std::string registered = id[1];
  ASSERT_FALSE(host->wait_err(std::regex("No space left on device")).empty()) << host->err_text();
  // A few more tries while the folder is full.
  EXPECT_TRUE(lw::test::wait_for([&] { return failed.count() >= 3; })) << failed.count() << " failed writes";
  EXPECT_FALSE(on_disk().id);

  disk.free();
  EXPECT_TRUE(lw::test::wait_for([&] { return on_disk().id == registered; }))
      << "the id is written once there is room, without a further change\n" << host->err_text();
  auto recovered = host->wait_err(std::regex("writing host\\.json works again \\((\\d+) failed attempts before\\)"));
  ASSERT_FALSE(recovered.empty()) << host->err_text();
  EXPECT_GE(std::stoi(recovered[1]), 3) << "tried again while the folder was full";
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();
  EXPECT_EQ(on_disk().id, registered);
  const std::string log = host->err_text();
  std::size_t said = 0;
  for (auto at = log.find("No space left on device"); at != std::string::npos;
       at = log.find("No space left on device", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << log;

  auto again = disk.run(LW_PROGRAM, {"host"}, environment());
  auto id_again = again->wait_out(std::regex("^ID: (\\d+)$"));
  ASSERT_FALSE(id_again.empty()) << again->out_text() << again->err_text();
  EXPECT_EQ(id_again[1].str(), registered);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(), 0) << again->err_text();
}

// Signs `viewer` in with the host's one-time password; an approval follows.
void sign_in(lw::test::TestViewer& viewer, const std::string& password) {
  const auto challenge = viewer.next(std::chrono::seconds(20));
  ASSERT_EQ(challenge.value("t", ""), "challenge") << challenge.dump();
  const std::string secret = protocol::password_secret(challenge.value("salt", ""), password);
  viewer.ws->send_text(nlohmann::json{{"t", "auth"},
                                      {"proof", protocol::viewer_proof(secret, challenge.value("nonce", ""))},
                                      {"second_factor_proof", nullptr}}
                           .dump());
}

// Approval is on and standard input is no terminal: nothing here can answer, so
// the viewer with the one-time password hears so at once, not after the
// request's time-out.
TEST_F(HostCommand, AViewerNobodyCanApproveIsToldAtOnce) {
  lw::test::TestServer server;
  store(fresh_host_config());
  auto host = run({"--server", "http://127.0.0.1:" + std::to_string(server.port())});
  const std::string password = host->wait_out(std::regex("^Password: (\\S+)$"))[1];
  const std::string id = host->wait_out(std::regex("^ID: (\\d+)$"))[1];
  ASSERT_FALSE(password.empty() || id.empty()) << host->out_text() << host->err_text();

  auto viewer = lw::test::TestViewer::connect(server.port(), id);
  ASSERT_NO_FATAL_FAILURE(sign_in(viewer, password));
  // A generous bound: the request's own time-out is 45 s.
  const auto answer = viewer.next(std::chrono::seconds(15));
  ASSERT_TRUE(answer.is_object()) << "no answer within 15 s";
  EXPECT_EQ(answer.value("t", ""), "rejected") << answer.dump();
  EXPECT_EQ(answer.value("reason", ""), "No one accepted the connection.");
  // The host's user still sees who asked, and that nobody could answer.
  EXPECT_FALSE(host->wait_out(std::regex("^Status: 127\\.0\\.0\\.1 asks to connect")).empty()) << host->out_text();
  EXPECT_FALSE(host->wait_out(std::regex("^Status: no one is here to answer")).empty()) << host->out_text();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();
}

// The terminal that ran the host was closed (SIGHUP), and what read its output
// (a `| tee`) went with it: the host still stops in order, its last lines
// failing unread.
TEST_F(HostCommand, AHostWhoseTerminalHasGoneStopsInOrder) {
  lw::test::TestServer server;
  store_for(server);
  auto host = run({});
  ASSERT_FALSE(host->wait_out(std::regex("^Status: ready$")).empty()) << host->out_text() << host->err_text();
  host->close_stdout();
  host->signal(SIGHUP);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();
}

// Started with `nohup`, the host was asked to outlive its terminal: SIGHUP
// leaves it running, and SIGTERM still stops it.
TEST_F(HostCommand, UnderNohupAHostOutlivesItsTerminal) {
  lw::test::TestServer server;
  store_for(server);
  auto host = std::make_unique<lw::test::Process>(
      "/usr/bin/nohup", std::vector<std::string>{LW_PROGRAM, "host"},
      std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home.path().string()}, {"DISPLAY", ""},
                                         {"OSTRANE_TEST_PATTERN", "1"}});
  ASSERT_FALSE(host->wait_out(std::regex("^Status: ready$")).empty()) << host->out_text() << host->err_text();
  host->signal(SIGHUP);
  EXPECT_TRUE(host->wait_out(std::regex("^Status: stopped$"), std::chrono::seconds(2)).empty()) << host->out_text();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();
  EXPECT_NE(host->out_text().find("Status: stopped"), std::string::npos) << host->out_text();
}

TEST_F(HostCommand, PermanentPasswordAndApproval) {
  EXPECT_EQ(settle({"--set-password"}, "short\nshort\n"), 1);
  EXPECT_NE(err.find("Use at least 8 characters."), std::string::npos) << err;
  EXPECT_EQ(settle({"--set-password"}, "password one\npassword two\n"), 1);
  EXPECT_NE(err.find("differ"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(config_file()) && stored().permanent);

  // Spaces are part of the password.
  ASSERT_EQ(settle({"--set-password"}, " a good one \n a good one \n"), 0) << err;
  auto permanent = stored().permanent;
  ASSERT_TRUE(permanent);
  EXPECT_EQ(permanent->secret, protocol::joined_hash(permanent->salt, " a good one "));
  EXPECT_EQ(out.find("a good one"), std::string::npos) << "the password is never shown";

  ASSERT_EQ(settle({"--approval", "off"}), 0) << err;
  EXPECT_FALSE(stored().ask_to_accept);
  ASSERT_EQ(settle({"--show"}), 0) << err;
  EXPECT_NE(out.find("Permanent password: set"), std::string::npos) << out;
  EXPECT_NE(out.find("Approval: off"), std::string::npos) << out;
  EXPECT_NE(out.find("Two-factor authentication: off"), std::string::npos) << out;
  EXPECT_EQ(out.find(permanent->secret), std::string::npos);
  EXPECT_EQ(out.find(stored().key), std::string::npos);

  ASSERT_EQ(settle({"--approval=on"}), 0) << err;
  EXPECT_TRUE(stored().ask_to_accept);
  ASSERT_EQ(settle({"--clear-password"}), 0) << err;
  EXPECT_FALSE(stored().permanent);

  EXPECT_EQ(settle({"--approval", "maybe"}), 2);
  EXPECT_EQ(settle({"--show", "--clear-password"}), 2);
  EXPECT_EQ(settle({"--show", "--server", "x"}), 2);
}

TEST_F(HostCommand, SecondFactorSetUpWithACodeAndTurnedOffWithARecoveryCode) {
  HostConfig config = fresh_host_config();
  config.name = "Office PC";
  store(config);

  auto setup = run({"--two-factor", "setup"});
  auto key = setup->wait_out(std::regex("^Key: ([A-Z2-7]+)$"));
  ASSERT_FALSE(key.empty()) << setup->out_text() << setup->err_text();
  EXPECT_NE(setup->out_text().find("otpauth://totp/Lanternwick:Office%20PC?secret=" + key[1].str()), std::string::npos)
      << setup->out_text();
  EXPECT_NE(setup->out_text().find("\u2588"), std::string::npos) << "the QR code is drawn";
  EXPECT_FALSE(stored().two_factor) << "nothing is stored before the code is confirmed";
  setup->write("000000\n");  // wrong (or, once in a million, right)
  auto totp = build_totp(key[1].str(), "check");
  ASSERT_TRUE(totp.ok());
  setup->write(totp->code_at_time(unix_time_secs()) + "\n");
  ASSERT_EQ(setup->wait_exit(), 0) << setup->err_text();
  std::smatch recovery;
  const std::string text = setup->out_text();
  std::vector<std::string> codes;
  std::regex code_re("  ([0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), code_re); it != std::sregex_iterator(); ++it) {
    codes.push_back((*it)[1]);
  }
  ASSERT_EQ(codes.size(), kRecoveryCodeCount) << text;
  auto stored_factor = stored().two_factor;
  ASSERT_TRUE(stored_factor);
  EXPECT_EQ(stored_factor->secret, key[1].str());
  EXPECT_EQ(stored_factor->recovery_hashes.size(), kRecoveryCodeCount);

  EXPECT_EQ(settle({"--two-factor", "setup"}), 1);
  EXPECT_NE(err.find("Two-factor authentication is already enabled."), std::string::npos) << err;
  ASSERT_EQ(settle({"--show"}), 0);
  EXPECT_NE(out.find("Two-factor authentication: on (10 recovery codes left)"), std::string::npos) << out;
  EXPECT_EQ(out.find(key[1].str()), std::string::npos);

  EXPECT_EQ(settle({"--two-factor", "off"}, "123\n"), 1);  // one wrong code, then the input ends
  EXPECT_NE(err.find("Invalid or already used code."), std::string::npos) << err;
  ASSERT_EQ(settle({"--two-factor", "off"}, codes[3] + "\n"), 0) << err;
  EXPECT_FALSE(stored().two_factor);
  EXPECT_EQ(settle({"--two-factor", "off"}), 1);
  EXPECT_NE(err.find("Two-factor authentication is not enabled."), std::string::npos) << err;
}

// Run as a background job (`lanternwick host &`) the host goes on serving: no
// terminal read stops it (nor, under `stty tostop`, a line it writes), an
// approval question is asked there as in front, and the answer is read once
// the host is brought to the foreground.
TEST_F(HostCommand, ABackgroundHostKeepsServingAndTakesTheAnswerOnceInFront) {
  lw::test::TestServer server;
  for (bool tostop : {false, true}) {
    SCOPED_TRACE(tostop ? "stty tostop" : "stty -tostop");
    store_for(server);  // approval on
    lw::test::TerminalJob host(LW_PROGRAM, {"host"}, environment(),
                               {lw::test::TerminalJob::Start::Background, tostop});
    const auto password = host.wait_line(std::regex("^Password: (\\S+)$"));
    const auto id = host.wait_line(std::regex("^ID: (\\d+)$"));
    ASSERT_FALSE(password.empty() || id.empty()) << "state " << host.state() << ", shown:\n" << host.shown();

    auto viewer = lw::test::TestViewer::connect(server.port(), id[1]);
    sign_in(viewer, password[1]);
    auto asked = host.wait_line(std::regex("^Accept the viewer at 127\\.0\\.0\\.1 \\(session (\\d+)\\)\\? \\[y/N\\]$"));
    ASSERT_FALSE(asked.empty()) << "state " << host.state() << ", shown:\n" << host.shown();
    EXPECT_NE(host.state(), 'T') << "stopped in the background";

    ASSERT_TRUE(host.bring_to_foreground());
    host.type("y\n");
    const auto answer = viewer.next(std::chrono::seconds(15));
    EXPECT_EQ(answer.value("t", ""), "accepted") << answer.dump() << "\nshown:\n" << host.shown();
    EXPECT_FALSE(host.wait_line(std::regex("^Accepted 127\\.0\\.0\\.1 \\(session " + asked[1] + "\\)\\.$")).empty())
        << host.shown();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.shown();
  }
}

// Warnings at the start (a port that is none here) are written under `stty
// tostop` too: a background host or desktop never stops on its first line.
TEST_F(HostCommand, ABackgroundHostWritesItsStartWarningsWithoutStopping) {
  lw::test::TestServer server;
  store_for(server);
  auto env = environment();
  env["LANTERNWICK_SERVER_PORT"] = "abc";
  for (const char* role : {"host", "--headless"}) {
    SCOPED_TRACE(role);
    lw::test::TerminalJob host(LW_PROGRAM, {role}, env, {lw::test::TerminalJob::Start::Background, true});
    EXPECT_TRUE(lw::test::wait_for([&] {
      return host.state() == 'T' || !host.wait_line(std::regex("^Status: ready$"), std::chrono::milliseconds(50)).empty();
    })) << host.shown();
    ASSERT_NE(host.state(), 'T') << "stopped in the background, shown:\n" << host.shown();
    EXPECT_NE(host.shown().find("LANTERNWICK_SERVER_PORT 'abc' is not a port"), std::string::npos) << host.shown();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0) << host.shown();
  }
}

// Started with `setsid lanternwick host &`, the host's standard input is still
// the shell's terminal, but not the host's own: it reads nothing there, so every
// line typed while it runs is left to the shell, and it says once that it
// cannot ask there.
TEST_F(HostCommand, AHostOnAnotherSessionsTerminalLeavesWhatIsTypedToTheShell) {
  lw::test::TestServer server;
  store_for(server);  // approval on
  lw::test::TerminalJob host(LW_PROGRAM, {"host"}, environment(), {lw::test::TerminalJob::Start::OwnSession});
  ASSERT_FALSE(host.wait_line(std::regex("^Status: ready$")).empty()) << host.shown();
  const std::string typed = "ls\ncd\npwd\nn\nno\ny\nexit\ndate\n";
  host.type(typed);
  host.signal(SIGTERM);
  EXPECT_FALSE(host.wait_line(std::regex("^Status: stopped$")).empty()) << host.shown();
  EXPECT_EQ(host.wait_exit(), 0) << host.shown();
  EXPECT_EQ(host.read_typed(8), typed) << "shown:\n" << host.shown();

  const std::string shown = host.shown();
  const std::string sentence = "Status: this terminal is not the host's own";
  std::size_t said = 0;
  for (auto at = shown.find(sentence); at != std::string::npos; at = shown.find(sentence, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << shown;
  EXPECT_EQ(shown.find("No request is waiting"), std::string::npos) << shown;
}

// The host reads its terminal without making it non-blocking: the shell and
// the programs run after it share its standard input's open file description,
// and find it as it was however the host ended.
TEST_F(HostCommand, TheTerminalIsLeftBlockingHoweverTheHostEnds) {
  lw::test::TestServer server;
  store_for(server);
  const std::pair<int, int> ends[] = {{SIGTERM, 0}, {SIGKILL, 128 + SIGKILL}};
  for (const auto& [sig, code] : ends) {
    SCOPED_TRACE(strsignal(sig));
    lw::test::TerminalJob host(LW_PROGRAM, {"host"}, environment(), {});
    ASSERT_FALSE(host.wait_line(std::regex("^Status: ready$")).empty()) << host.shown();
    host.signal(sig);
    EXPECT_EQ(host.wait_exit(), code) << host.shown();
    EXPECT_EQ(::fcntl(host.terminal(), F_GETFL) & O_NONBLOCK, 0) << "O_NONBLOCK left on the terminal";
  }
}

// A password prompt hides what is typed; however the program is ended there,
// the terminal shows typing again.
TEST_F(HostCommand, APasswordPromptEndedBySignalShowsTypingAgain) {
  const rlimit no_core{0, 0};  // SIGQUIT's end leaves no core file behind
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    lw::test::TerminalJob prompt(LW_PROGRAM, {"host", "--set-password"}, environment(), {});
    auto echo_on = [&] {
      termios now{};
      return ::tcgetattr(prompt.terminal(), &now) == 0 && (now.c_lflag & ECHO) != 0;
    };
    ASSERT_TRUE(lw::test::wait_for([&] { return !echo_on(); }, std::chrono::seconds(20))) << prompt.shown();
    prompt.signal(sig);
    EXPECT_EQ(prompt.wait_exit(), 128 + sig) << prompt.shown();
    EXPECT_TRUE(echo_on()) << "typing is still hidden";
  }
}

// `lanternwick host --set-password &` stops at its prompt, as a background
// reader does. `kill %1` (SIGTERM, and SIGCONT for the stopped job) ends it by
// that signal, leaving the terminal, another job's now, as it was; `fg` lets
// it ask with typing hidden.
TEST_F(HostCommand, APasswordPromptInTheBackgroundWaitsForFgOrEndsByTheSignalSent) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "kill %1" : "fg");
    lw::test::TerminalJob prompt(LW_PROGRAM, {"host", "--set-password"}, environment(),
                                 {lw::test::TerminalJob::Start::Background});
    auto echo_on = [&] {
      termios now{};
      return ::tcgetattr(prompt.terminal(), &now) == 0 && (now.c_lflag & ECHO) != 0;
    };
    ASSERT_TRUE(lw::test::wait_for([&] { return prompt.state() == 'T'; })) << prompt.state() << "\n" << prompt.shown();
    if (killed) {
      prompt.signal(SIGTERM);
      prompt.signal(SIGCONT);
      EXPECT_EQ(prompt.wait_exit(), 128 + SIGTERM) << "state " << prompt.state() << ", shown:\n" << prompt.shown();
      EXPECT_TRUE(echo_on()) << "typing is hidden";
    } else {
      ASSERT_TRUE(prompt.bring_to_foreground());
      ASSERT_TRUE(lw::test::wait_for([&] { return !echo_on(); })) << prompt.shown();
      prompt.type("a good password\n");
      ASSERT_TRUE(prompt.wait_shown("The same password again")) << prompt.shown();
      ASSERT_TRUE(lw::test::wait_for([&] { return !echo_on(); })) << prompt.shown();
      prompt.type("a good password\n");
      EXPECT_EQ(prompt.wait_exit(), 0) << prompt.shown();
      EXPECT_EQ(prompt.shown().find("a good password"), std::string::npos) << prompt.shown();
      EXPECT_TRUE(stored().permanent);
    }
  }
}

// Reads `p`'s output until it holds `text` (a prompt ends without a line feed).
bool wait_for_text(lw::test::Process& p, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + lw::test::kPatience;
  while (p.out_text().find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
    p.wait_out(std::regex("a^"), std::chrono::milliseconds(50));
  return p.out_text().find(text) != std::string::npos;
}

const std::regex kAnotherHost("another host is running with the settings in .*\\(process (\\d+): (.*)\\)");

// A second host with the same settings would register under the same ID and
// the two would knock each other off the server: the second ends at once.
TEST_F(HostCommand, SecondHostOnTheSameSettingsEndsAndTheFirstStaysOnline) {
  lw::test::TestServer server;
  store_for(server);
  struct Case {
    std::vector<std::string> first, second;
    std::string first_named;  // how the message names the first
  };
  const Case cases[] = {
      {{"host"}, {"host"}, "lanternwick host"},
      {{"--headless"}, {"host"}, "lanternwick --headless"},
      {{"host"}, {"--headless"}, "lanternwick host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first[0] + " then " + c.second[0]);
    auto first = program(c.first);
    ASSERT_FALSE(first->wait_out(std::regex("^Status: ready")).empty()) << first->out_text() << first->err_text();

    auto second = program(c.second);
    auto named = second->wait_err(kAnotherHost);
    ASSERT_FALSE(named.empty()) << second->out_text() << second->err_text();
    EXPECT_EQ(named[2].str(), c.first_named);
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_EQ(second->out_text().find("Status:"), std::string::npos) << "nothing started: " << second->out_text();

    // The host is knocked off within a second when a second one registers.
    EXPECT_TRUE(first->wait_out(std::regex("^Status: disconnected"), std::chrono::seconds(3)).empty())
        << first->out_text();
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(), 0) << first->err_text();
    const std::string out = first->out_text();
    std::ptrdiff_t ready = 0;
    for (std::size_t at = out.find("Status: ready"); at != std::string::npos; at = out.find("Status: ready", at + 1))
      ++ready;
    EXPECT_EQ(ready, 1) << out;
  }
}

// A lock held by anyone stops the host before it starts anything: host.json
// stays as it was, byte for byte.
TEST_F(HostCommand, HostDoesNotStartWhileTheLockIsHeld) {
  lw::test::TestServer server;
  store_for(server);
  const std::string before = config_bytes();
  auto held = platform::FileLock::try_take(config_file().parent_path() / "host.lock");
  ASSERT_TRUE(held.ok() && *held) << (held.ok() ? "already held" : held.error());

  for (const auto& args : {std::vector<std::string>{"host"}, std::vector<std::string>{"--headless"}}) {
    SCOPED_TRACE(args[0]);
    auto host = program(args);
    auto named = host->wait_err(kAnotherHost);
    ASSERT_FALSE(named.empty()) << host->out_text() << host->err_text();
    EXPECT_EQ(named[1].str(), std::to_string(::getpid()));
    EXPECT_EQ(host->wait_exit(), 1);
    EXPECT_EQ(host->out_text().find("Status:"), std::string::npos) << host->out_text();
    EXPECT_EQ(config_bytes(), before);
  }
}

// The host's own server cannot have the data folder while `lanternwick server`
// uses it: the host says so where it shows its server, serves nothing, and runs
// on as a host, registered with the server its settings name, until stopped.
TEST_F(HostCommand, HostRunsOnWhenAnotherServerUsesTheDataFolder) {
  const std::uint16_t port = start_server();
  ASSERT_NE(port, 0) << server_process->err_text();
  HostConfig c = fresh_host_config();
  c.server = "http://127.0.0.1:" + std::to_string(port);
  c.run_server = true;
  c.direct_path = false;
  store(c);
  auto env = environment();
  env["LANTERNWICK_SERVER_PORT"] = "0";  // the one the system gives it
  lw::test::Process host(LW_PROGRAM, {"host"}, env);

  auto shown = host.wait_out(std::regex("^Status: rendezvous server (.*)$"));
  ASSERT_FALSE(shown.empty()) << host.out_text() << host.err_text();
  std::smatch named;
  const std::string text = shown[1];
  ASSERT_TRUE(std::regex_match(text, named,
                               std::regex("failed: another server is running with the data folder (.*) "
                                          "\\(process (\\d+): lanternwick server --listen 127\\.0\\.0\\.1:0\\); "
                                          "one server runs per data folder")))
      << text;
  EXPECT_EQ(named[1].str(), (home.path() / "Lanternwick" / "server").string());
  EXPECT_EQ(named[2].str(), std::to_string(server_process->pid()));
  EXPECT_EQ(lw::test::held_ports(host.pid(), lw::test::Transport::Tcp), std::vector<std::uint16_t>{})
      << "it serves nothing";

  auto id_line = host.wait_out(std::regex("^ID: (\\d+)$"));
  ASSERT_FALSE(id_line.empty()) << host.out_text() << host.err_text();
  const std::string id = id_line[1];
  ASSERT_FALSE(host.wait_out(std::regex("^Status: ready$")).empty()) << host.out_text();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
  EXPECT_NE(host.out_text().find("Status: stopped"), std::string::npos) << host.out_text();

  server_process->signal(SIGTERM);
  EXPECT_EQ(server_process->wait_exit(), 0) << server_process->err_text();
  auto hosts = platform::read_file(home.path() / "Lanternwick" / "server" / "hosts.json");
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  EXPECT_TRUE(nlohmann::json::parse(*hosts).contains(id)) << *hosts;
}

// A settings option waits for a person without holding the lock, so a host
// started meanwhile runs with it; the change that follows is then refused,
// never written for the host to write over.
TEST_F(HostCommand, SettingsOptionWaitingForAPersonLetsAHostStartAndIsRefusedAfter) {
  lw::test::TestServer server;
  store_for(server);
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    // What the person types, given what the option printed.
    std::function<std::string(const std::string& out)> typed;
  };
  const Case cases[] = {
      {{"--set-password"}, "New permanent password", [](const std::string&) {
         return std::string("a good password\na good password\n");
       }},
      {{"--two-factor", "setup"}, "Code shown by the app: ", [](const std::string& out) {
         std::smatch key;
         if (!std::regex_search(out, key, std::regex("Key: ([A-Z2-7]+)"))) return std::string("no key\n");
         auto totp = build_totp(key[1].str(), "check");
         return totp.ok() ? totp->code_at_time(unix_time_secs()) + "\n" : std::string("no code\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto settings = run(c.args);
    ASSERT_TRUE(wait_for_text(*settings, c.prompt)) << settings->out_text() << settings->err_text();

    auto host = run({});
    ASSERT_FALSE(host->wait_out(std::regex("^Status: ready")).empty()) << host->out_text() << host->err_text();
    auto taken = platform::FileLock::try_take(config_file().parent_path() / "host.lock");
    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(*taken) << "the host runs with the lock";

    settings->write(c.typed(settings->out_text()));
    EXPECT_EQ(settings->wait_exit(), 1) << settings->out_text();
    EXPECT_NE(settings->err_text().find("a host is running with these settings"), std::string::npos)
        << settings->err_text();
    EXPECT_EQ(settings->out_text().find("The host uses this from its next start."), std::string::npos);

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << host->err_text();
    EXPECT_FALSE(stored().permanent);
    EXPECT_FALSE(stored().two_factor);
  }
}

}  // namespace
}  // namespace lw::host
