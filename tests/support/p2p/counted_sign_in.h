// What the host's end of a channel asks of a test's host for a window's
// sign-in, with exchanges counted against wrong passwords of its own, as the
// host agent counts them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "host/failure_count.h"
#include "p2p/channel_sign_in.h"

namespace lw::test {

inline constexpr std::string_view kTooManyWrongPasswords = "Too many wrong passwords. Try again in a few minutes.";

// `sign_in` with count_exchange, take_back_exchange and await_second_factor on `failures`.
inline p2p::HostSignIn counted_sign_in(p2p::HostSignIn sign_in,
                                       std::shared_ptr<host::FailureCount> failures =
                                           std::make_shared<host::FailureCount>()) {
  sign_in.count_exchange = [failures](std::string_view nonce) -> Result<void> {
    if (failures->count_ahead(nonce, std::chrono::steady_clock::now())) return {};
    return fail(std::string(kTooManyWrongPasswords));
  };
  sign_in.take_back_exchange = [failures](std::string_view nonce) { failures->take_back(nonce); };
  sign_in.await_second_factor = [failures](std::string_view nonce) { failures->await_code(nonce); };
  return sign_in;
}

}  // namespace lw::test
