// Blocking HTTP requests of the direct path, on libcurl: a new client for every
// request, per-request connect and read time-outs, the usual proxy environment
// variables, http and https only, no redirects. Errors never carry the address
// (a TURN credentials address may hold a key).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::p2p {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest time without any byte arriving (whole seconds, at least 1).
  std::chrono::milliseconds read_timeout{15'000};
  // Limit for the whole request; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // A longer body fails the request.
  std::size_t max_body = 10u << 20;
  // PEM certificate authorities to trust instead of the system's; empty for the system's.
  std::string ca_file;
  // A stop ends the request at once ("request cancelled"). Without one, the
  // calling thread's (core/stop_scope.h).
  std::stop_token stop;
  // Called once the connection to the server is made, before the request is sent.
  std::function<void()> on_connected;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// GET; reads the whole body. A status of 400 or above is an error.
Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options);

// POST with `body`; the response body is not kept. A status of 400 or above is an error.
Result<long> http_post(const std::string& url, std::string_view body, const HttpOptions& options);

// GET whose body is handed to `on_data` piece by piece as it arrives; `on_data`
// returns false to end the request (which then counts as a success). Ends with
// an error for a status of 400 or above (before any body is handed over), a
// transport failure or the read time-out.
Result<void> http_stream(const std::string& url, const HttpOptions& options,
                         const std::function<bool(std::string_view)>& on_data);

}  // namespace lw::p2p
