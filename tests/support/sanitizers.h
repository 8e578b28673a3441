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

// How many times longer work paced against real time (a flood at so many a
// second, a viewer's way in by a deadline) takes in the sanitizer build,
// whose every process runs several times slower beside the suite's others.
inline constexpr int kSlowdown = kAddressSanitizer ? 3 : 1;

}  // namespace lw::test
