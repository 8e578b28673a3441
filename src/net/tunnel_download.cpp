#include "net/tunnel_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "platform/files.h"
#include "protocol/hashes.h"

namespace lw::net {

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    return protocol::hex_lower(std::span<const std::uint8_t>(digest, size));
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Transfer {
  std::FILE* file = nullptr;
  Sha256 hash;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  std::string write_error;  // set when the file refused bytes
  bool too_large = false;
  const std::function<bool()>* keep_going = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.received + n > t.limit) {
    t.too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, n, t.file) != n) {
    t.write_error = std::strerror(errno);
    return 0;
  }
  t.hash.update(data, n);
  t.received += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return (*t.keep_going)() ? 0 : 1;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::string> file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  Sha256 hash;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) hash.update(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail("cannot read " + path.string());
  return hash.hex();
}

bool matches_pinned_sha256(const TunnelSettings& settings, std::string_view actual) {
  return settings.sha256.size() == 64 && lower(settings.sha256) == actual;
}

Result<void> download_tunnel_client(const TunnelSettings& settings, const std::filesystem::path& target,
                                    const std::function<bool()>& keep_going) {
  init_curl_once();
  const std::string url = settings.download_url.empty() ? tunnel_release_url(settings.version) : settings.download_url;
  (void)platform::create_dirs(target.parent_path().empty() ? "." : target.parent_path(), 0700);  // a failure shows below
  std::filesystem::path temp = target;
  temp.replace_extension("download");

  Transfer transfer;
  transfer.limit = settings.max_download_bytes;
  transfer.keep_going = &keep_going;
  auto opened = platform::open_owner_only(temp, platform::WriteAt::start_empty);
  if (!opened) return fail(opened.error());
  transfer.file = *opened;

  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(transfer.file);
    return fail("download of cloudflared failed: the HTTP client could not be set up");
  }
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_download_bytes));
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  const bool closed = std::fclose(transfer.file) == 0;

  if (code != CURLE_OK) {
    if (!transfer.write_error.empty()) return fail("download interrupted: " + transfer.write_error);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fail("download of cloudflared failed: the file is larger than " +
                  std::to_string(settings.max_download_bytes) + " bytes");
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail("download of cloudflared stopped");
    const std::string why = error_text[0] ? error_text : curl_easy_strerror(code);
    if (transfer.received > 0) return fail("download interrupted: " + why);
    return fail("download of cloudflared failed: " + why);
  }
  if (!closed) return fail("download interrupted: " + std::string(std::strerror(errno)));

  const std::string actual = transfer.hash.hex();
  if (!matches_pinned_sha256(settings, actual)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail("the downloaded cloudflared " + settings.version + " does not match its pinned SHA-256 (got " + actual +
                "); it was not installed");
  }
  // Only its owner runs it.
  if (auto made = platform::set_mode(temp, 0700); !made) return fail(made.error());
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) return fail(ec.message());
  return ok();
}

}  // namespace lw::net
