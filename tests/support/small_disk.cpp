#include "support/small_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <vector>

namespace lw::test {

namespace {
const char* kFiller = ".small-disk-filler";
}

SmallDisk::SmallDisk(std::filesystem::path dir, std::size_t size_kib) : dir_(std::move(dir)) {
  if (geteuid() != 0) {
    failure_ = "mounting a small disk needs root";
    return;
  }
  const std::string script =
      "mount -t tmpfs -o size=" + std::to_string(size_kib) +
      "k,mode=0700 lw-small-disk \"$0\" && echo mounted && exec sleep infinity";
  holder_ = std::make_unique<Process>("/usr/bin/unshare",
                                      std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh",
                                                               "-c", script, dir_.string()});
  if (holder_->wait_out(std::regex("^mounted$")).empty()) {
    failure_ = "could not mount a small disk: " + holder_->err_text();
    holder_.reset();
  }
}

SmallDisk::~SmallDisk() = default;  // the holder is killed, and its namespace with the mount goes

std::filesystem::path SmallDisk::view(const std::filesystem::path& path) const {
  return std::filesystem::path("/proc") / std::to_string(holder_->pid()) / "root" / path.relative_path();
}

std::unique_ptr<Process> SmallDisk::run(const std::string& program, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env) const {
  // Root and working folder come from the holder too: entering a mount
  // namespace alone would start the program at the namespace's own root,
  // outside the chroot the suite may run in.
  const std::string holder = "/proc/" + std::to_string(holder_->pid());
  std::vector<std::string> all{"--mount=" + holder + "/ns/mnt", "--root=" + holder + "/root",
                               "--wd=" + holder + "/cwd", "--", program};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Process>("/usr/bin/nsenter", all, env);
}

std::size_t SmallDisk::fill() {
  int fd = ::open(view(dir_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 0;
  std::vector<char> block(4096, 'x');
  std::size_t taken = 0;
  // Whole pages first, then what is left byte by byte, to the last one.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      auto n = ::write(fd, block.data(), size);
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return taken;
}

void SmallDisk::free() { std::filesystem::remove(view(dir_ / kFiller)); }

bool SmallDisk::set_read_only(const std::filesystem::path& folder, bool read_only, std::string* why) {
  const std::string f = folder.string();
  auto mount = run("/bin/sh", {"-c", read_only ? "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\""
                                               : "umount \"$0\"",
                               f});
  const bool done = mount->wait_exit() == 0;
  if (!done && why) *why = mount->err_text();
  return done;
}

}  // namespace lw::test
