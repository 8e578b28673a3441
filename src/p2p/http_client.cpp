#include "p2p/http_client.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "core/stop_scope.h"

namespace lw::p2p {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpOptions* options = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  std::string* body = nullptr;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped_by_reader = false;
  long status = 0;
  CURL* curl = nullptr;
};

std::size_t on_write(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status >= 400) return n;  // an error answer: its body is not looked at
  t->received += n;
  if (t->received > t->options->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->body) t->body->append(data, n);
  if (t->on_data && !(*t->on_data)(std::string_view(data, n))) {
    t->stopped_by_reader = true;
    return 0;
  }
  return n;
}

// Runs the transfer until it ends or `stop` is requested (true then); a stop
// wakes the wait at once.
bool run_until_done_or_stopped(CURL* curl, const std::stop_token& stop, CURLcode& rc) {
  CURLM* multi = curl_multi_init();
  if (!multi) {
    rc = CURLE_OUT_OF_MEMORY;
    return false;
  }
  curl_multi_add_handle(multi, curl);
  bool stopped = false;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return stopped;
}

std::size_t discard(char*, std::size_t, std::size_t n, void*) { return n; }

int on_prereq(void* clientp, char*, char*, int, int) {
  const auto* options = static_cast<const HttpOptions*>(clientp);
  options->on_connected();
  return CURL_PREREQFUNC_OK;
}

// Runs one request; `prepare` sets the method and body.
Result<long> perform(const std::string& url, const HttpOptions& options, Transfer& t,
                     const std::function<void(CURL*)>& prepare) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("could not start an HTTP request");
  char error[CURL_ERROR_SIZE] = {};
  t.options = &options;
  t.curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name look-up runs on a thread of libcurl's that nothing can interrupt.
  // Without this, ending a request during one (a stop, the connect time-out)
  // waits for the name server's last time-out; with it the thread is left to
  // end on its own, holding only its own data.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  const long read_secs = std::max<long>(1, static_cast<long>((options.read_timeout.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, read_secs);
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (options.on_connected) {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, const_cast<HttpOptions*>(&options));
  }
  prepare(curl);

  CURLcode rc = CURLE_OK;
  const bool stopped =
      run_until_done_or_stopped(curl, options.stop.stop_possible() ? options.stop : current_stop_token(), rc);
  if (t.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_cleanup(curl);

  if (stopped) return fail("request cancelled");
  if (t.stopped_by_reader) return t.status;
  if (t.too_large) return fail("response body is larger than " + std::to_string(options.max_body) + " bytes");
  if (rc != CURLE_OK) {
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    return fail(std::move(text));
  }
  if (t.status >= 400) return fail("HTTP status " + std::to_string(t.status));
  return t.status;
}

}  // namespace

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options) {
  HttpResponse response;
  Transfer t;
  t.body = &response.body;
  LW_TRY_ASSIGN(response.status, perform(url, options, t, [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); }));
  return response;
}

Result<long> http_post(const std::string& url, std::string_view body, const HttpOptions& options) {
  Transfer t;
  return perform(url, options, t, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  });
}

Result<void> http_stream(const std::string& url, const HttpOptions& options,
                         const std::function<bool(std::string_view)>& on_data) {
  Transfer t;
  t.on_data = &on_data;
  auto result = perform(url, options, t, [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); });
  if (!result) return std::move(result).take_error();
  return {};
}

}  // namespace lw::p2p
