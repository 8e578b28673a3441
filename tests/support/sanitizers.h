// What the sanitizer build changes for the tests.
#pragma once

namespace lw::test {

// AddressSanitizer keeps freed memory in quarantine and adds shadow memory and
// redzones, so a process's resident memory says little about its own limits
// there: memory bounds are checked in the normal build, behaviour in both.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace lw::test
