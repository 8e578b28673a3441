# The viewer page's cryptography (the direct sign-in's SPAKE2 and every hash of
# the sign-in) comes from two audited npm packages by Paul Miller, @noble/curves
# and @noble/hashes, named in ui/package.json and pinned by version and by the
# SHA-512 of their tarballs in ui/package-lock.json. npm installs them into the
# build folder (cmake/InstallPageLibraries.cmake) and they are built into the
# program beside the pages, with their licence; nothing of them is kept in this
# repository. Another version: change both in ui/package.json, then run
# `npm install --package-lock-only --ignore-scripts` in ui/ (its .npmrc keeps
# registry addresses out of the lock).
#
# Sets LW_PAGE_SCRIPTS: "KEY;FILE" pairs, the files the viewer page loads besides
# itself, each served under its key.
include(InstallPageLibraries)
set(LW_PAGE_LIBRARIES_DIR ${CMAKE_BINARY_DIR}/page-libraries)
# A changed package.json or lock runs cmake again, and that installs again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/ui/package.json ${CMAKE_SOURCE_DIR}/ui/package-lock.json)
lw_install_page_libraries(${CMAKE_SOURCE_DIR}/ui ${LW_PAGE_LIBRARIES_DIR})

set(LW_PAGE_LIBRARY_NAMES noble-hashes noble-curves)
set(LW_PAGE_LIBRARY_noble-hashes_PACKAGE @noble/hashes)
# What the page loads of it: SHA-2, HMAC and HKDF, and what they and the curves import.
set(LW_PAGE_LIBRARY_noble-hashes_FILES LICENSE _md.js _u64.js hkdf.js hmac.js sha2.js utils.js)
set(LW_PAGE_LIBRARY_noble-curves_PACKAGE @noble/curves)
# P-256 (nist.js) and every module it imports.
set(LW_PAGE_LIBRARY_noble-curves_FILES LICENSE nist.js utils.js abstract/curve.js abstract/der.js abstract/fft.js
    abstract/frost.js abstract/hash-to-curve.js abstract/modular.js abstract/oprf.js abstract/weierstrass.js)

set(LW_PAGE_SCRIPTS "")
foreach(name IN LISTS LW_PAGE_LIBRARY_NAMES)
  set(package ${LW_PAGE_LIBRARY_${name}_PACKAGE})
  set(dir ${LW_PAGE_LIBRARIES_DIR}/node_modules/${package})
  foreach(f IN LISTS LW_PAGE_LIBRARY_${name}_FILES)
    if(NOT EXISTS ${dir}/${f})
      message(FATAL_ERROR "${package}, as ui/package-lock.json pins it, has no ${f}")
    endif()
    list(APPEND LW_PAGE_SCRIPTS /vendor/${name}/${f} ${dir}/${f})
  endforeach()
endforeach()
# The page's own module of the sign-in, over those libraries.
list(APPEND LW_PAGE_SCRIPTS /sign-in.js ${CMAKE_SOURCE_DIR}/ui/sign-in.js)
