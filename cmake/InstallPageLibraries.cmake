# lw_install_page_libraries(PACKAGE_DIR INSTALL_DIR): `npm ci` installs the
# packages that PACKAGE_DIR's package.json names, at the versions and integrity
# its package-lock.json pins, into INSTALL_DIR/node_modules. npm fetches them by
# name through the user's own set-up (registry or mirror, proxy, CA, cache), and
# only when the lock has changed since the last install.
#
# Also a script, for the tests: cmake -DPACKAGE_DIR=... -DINSTALL_DIR=... -P InstallPageLibraries.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(lw_install_page_libraries package_dir install_dir)
  set(manifest ${package_dir}/package.json)
  set(lock ${package_dir}/package-lock.json)
  file(READ ${lock} lock_text)
  # What the lock pins, for the messages: "@noble/curves 2.4.0, ...".
  set(pinned "")
  string(JSON count LENGTH "${lock_text}" packages)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON key MEMBER "${lock_text}" packages ${i})
    if(key MATCHES "^node_modules/(.+)$")
      string(JSON version GET "${lock_text}" packages ${key} version)
      list(APPEND pinned "${CMAKE_MATCH_1} ${version}")
    endif()
  endforeach()
  list(JOIN pinned ", " pinned)

  # npm ci empties node_modules first, so the mark of a finished install goes
  # with any install that did not finish.
  file(SHA256 ${manifest} manifest_hash)
  file(SHA256 ${lock} lock_hash)
  set(mark ${install_dir}/node_modules/.installed-from)
  if(EXISTS ${mark})
    file(READ ${mark} installed_from)
    if(installed_from STREQUAL "${manifest_hash} ${lock_hash}")
      return()
    endif()
  endif()

  find_program(LW_NPM npm)
  if(NOT LW_NPM)
    message(FATAL_ERROR "npm was not found. The viewer page's libraries (${pinned}, pinned in ${lock}) "
                        "are installed with it: scripts/install-deps installs Node.js and npm.")
  endif()
  file(MAKE_DIRECTORY ${install_dir})
  file(COPY ${manifest} ${lock} DESTINATION ${install_dir})
  message(NOTICE "Installing the viewer page's libraries with npm ci: ${pinned}")
  # --prefer-offline: what npm's cache holds of a pinned version is used without
  # asking the registry again (npm checks its integrity against the lock anyway).
  execute_process(COMMAND ${LW_NPM} ci --prefer-offline --ignore-scripts --no-audit --no-fund
                  WORKING_DIRECTORY ${install_dir}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    # npm's own lines of error (npm 9 writes "npm ERR!", later ones "npm error"),
    # without the error object's dump (indented) and its repeats.
    string(REPLACE ";" "," output "${output}")
    string(REGEX REPLACE "\r?\n" ";" lines "${output}")
    set(reasons "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^npm (ERR!|error) ([^ ].*)$")
        set(reason "${CMAKE_MATCH_2}")
        if(NOT reason MATCHES "^(A complete log|syscall |errno |})")
          string(APPEND reasons "\n  ${reason}")
        endif()
      endif()
    endforeach()
    if(reasons STREQUAL "")
      set(reasons "\n  npm ci ended with ${result}")
    endif()
    message(FATAL_ERROR "Could not install the viewer page's libraries (${pinned}, pinned in ${lock}) "
                        "with npm ci in ${install_dir}:${reasons}\n"
                        "The first build needs the npm registry, or npm's cache holding these versions. "
                        "npm's own configuration applies (registry or mirror, proxy, cafile, cache; "
                        "see `npm config list`).")
  endif()
  file(WRITE ${mark} "${manifest_hash} ${lock_hash}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lw_install_page_libraries(${PACKAGE_DIR} ${INSTALL_DIR})
endif()
