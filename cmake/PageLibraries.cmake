# The viewer page's cryptography (the direct sign-in's SPAKE2 and every hash of
# the sign-in) comes from two audited npm packages by Paul Miller, pinned here by
# version and by the SHA-512 the npm registry publishes for their tarballs
# (its "integrity" field). They are downloaded when the build is configured,
# checked, unpacked into the build folder and built into the program beside the
# pages, with their licence; nothing of them is kept in this repository.
#
# Sets LW_PAGE_SCRIPTS: "KEY;FILE" pairs, the files the viewer page loads besides
# itself, each served under its key.
set(LW_PAGE_LIBRARY_NAMES noble-hashes noble-curves)
set(LW_PAGE_LIBRARY_noble-hashes_VERSION 2.4.0)
set(LW_PAGE_LIBRARY_noble-hashes_URL https://registry.npmjs.org/@noble/hashes/-/hashes-2.4.0.tgz)
set(LW_PAGE_LIBRARY_noble-hashes_SHA512
    5f95da5566480424fb1c76469b923b6505c3c0b1be6c65ee4ab310016fbb66f97cee1d6499cd5907555244972951fa14ac6429e05928c66e6467e32cf9a5be78)
# What the page loads of it: SHA-2, HMAC and HKDF, and what they and the curves import.
set(LW_PAGE_LIBRARY_noble-hashes_FILES LICENSE _md.js _u64.js hkdf.js hmac.js sha2.js utils.js)
set(LW_PAGE_LIBRARY_noble-curves_VERSION 2.4.0)
set(LW_PAGE_LIBRARY_noble-curves_URL https://registry.npmjs.org/@noble/curves/-/curves-2.4.0.tgz)
set(LW_PAGE_LIBRARY_noble-curves_SHA512
    3f8ffadb3ae07c7df70a7784dc39f85a1255036d98514d1e479d702886a7e0d551bf0b00d189cf4f0586a4d6e9b9a712ba399214bbf2ce9cae477d3e7dbab613)
# P-256 (nist.js) and every module it imports.
set(LW_PAGE_LIBRARY_noble-curves_FILES LICENSE nist.js utils.js abstract/curve.js abstract/der.js abstract/fft.js
    abstract/frost.js abstract/hash-to-curve.js abstract/modular.js abstract/oprf.js abstract/weierstrass.js)

set(LW_PAGE_SCRIPTS "")
foreach(name IN LISTS LW_PAGE_LIBRARY_NAMES)
  set(version ${LW_PAGE_LIBRARY_${name}_VERSION})
  set(dir ${CMAKE_BINARY_DIR}/page-libraries/${name}-${version})
  set(stamp ${dir}/.checked-${LW_PAGE_LIBRARY_${name}_SHA512})
  if(NOT EXISTS ${stamp})
    set(tarball ${CMAKE_BINARY_DIR}/page-libraries/${name}-${version}.tgz)
    message(STATUS "Fetching the page library ${name} ${version}")
    file(DOWNLOAD ${LW_PAGE_LIBRARY_${name}_URL} ${tarball}
         EXPECTED_HASH SHA512=${LW_PAGE_LIBRARY_${name}_SHA512} TLS_VERIFY ON STATUS fetched)
    list(GET fetched 0 fetch_code)
    if(NOT fetch_code EQUAL 0)
      list(GET fetched 1 fetch_text)
      message(FATAL_ERROR "Could not fetch ${LW_PAGE_LIBRARY_${name}_URL}: ${fetch_text}. "
                          "The viewer page's cryptography comes from it; the npm registry must be reachable.")
    endif()
    file(REMOVE_RECURSE ${dir})
    file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${dir})
    file(REMOVE ${tarball})
    file(TOUCH ${stamp})
  endif()
  foreach(f IN LISTS LW_PAGE_LIBRARY_${name}_FILES)
    if(NOT EXISTS ${dir}/package/${f})
      message(FATAL_ERROR "The page library ${name} ${version} has no ${f}")
    endif()
    list(APPEND LW_PAGE_SCRIPTS /vendor/${name}/${f} ${dir}/package/${f})
  endforeach()
endforeach()
# The page's own module of the sign-in, over those libraries.
list(APPEND LW_PAGE_SCRIPTS /sign-in.js ${CMAKE_SOURCE_DIR}/ui/sign-in.js)
