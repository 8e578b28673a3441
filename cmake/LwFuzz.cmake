# The libFuzzer targets in fuzz/ need clang; they are built as a project of
# their own beside this (GCC) build, and CTest runs each for a few seconds over
# the seed corpus and what earlier runs found (scripts/run-fuzz).
option(LW_FUZZ "Build the fuzz targets with clang and run each briefly in the tests" ON)
if(NOT LW_FUZZ)
  return()
endif()
find_program(LW_CLANGXX NAMES clang++ clang++-14)
if(NOT LW_CLANGXX)
  message(FATAL_ERROR "clang++ is needed for the fuzz targets: run scripts/install-deps fuzz (or configure with -DLW_FUZZ=OFF)")
endif()
include(ExternalProject)
set(LW_FUZZ_TARGETS host_to_server host_owed server_to_host server_to_viewer viewer_control viewer_input host_event
                    frame host_config known_hosts audit_line audit_file
                    signal_payload chunk_stream turn_credentials topic_stream channel_sign_in
                    lan_discovery mac team_code tunnel_line)
set(LW_FUZZ_BINARIES)
foreach(t IN LISTS LW_FUZZ_TARGETS)
  list(APPEND LW_FUZZ_BINARIES ${CMAKE_BINARY_DIR}/fuzz/fuzz_${t})
endforeach()
set(LW_FUZZ_ARGS -DCMAKE_CXX_COMPILER=${LW_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(CCACHE_PROGRAM)
  list(APPEND LW_FUZZ_ARGS -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
ExternalProject_Add(lw_fuzz
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${LW_FUZZ_ARGS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${LW_FUZZ_BINARIES})
foreach(t IN LISTS LW_FUZZ_TARGETS)
  add_test(NAME fuzz_${t} COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzz ${CMAKE_BINARY_DIR} ${t} 4)
  set_tests_properties(fuzz_${t} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
