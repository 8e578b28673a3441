# Under the sanitizers every test runs with the leak suppressions of
# tests/lsan.supp (allocations that system libraries make once and keep by
# design, each named there with its reason), and with whole allocation stacks,
# also through libraries built without frame pointers (GLib), so that those
# entries match and a leak there names its caller.
set(LW_SANITIZER_TEST_ENV "")
if(LW_SANITIZE)
  set(LW_SANITIZER_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:fast_unwind_on_malloc=0")
endif()

# Test code is compiled for a quick build rather than speed: -O1 (GCC's -O3 costs
# a third more time on these template-heavy files and tests gain nothing from it)
# and line tables only (-g1: backtraces keep file and line, the objects shrink
# fourfold). The code under test is compiled as the program is. At -O1 GCC 12
# reports Asio's coroutine frames as mismatched new/delete, the false positive
# the sanitizer build also meets (see the top CMakeLists.txt), so that check is
# off in test code.
set(LW_TEST_CODE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O1> $<$<NOT:$<CONFIG:Debug>>:-g1>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND LW_TEST_CODE_OPTIONS -Wno-mismatched-new-delete)
endif()

# lw_test(NAME SOURCES... LIBS ...): one GoogleTest executable registered with CTest.
function(lw_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${LW_TEST_CODE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Only properties that have a value: an empty one would take the next name as its value.
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  if(LW_SANITIZER_TEST_ENV)
    list(APPEND props ENVIRONMENT "${LW_SANITIZER_TEST_ENV}")
  endif()
  if(props)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# lw_tests_in(DIR PREFIX LIBS ...): one test executable, PREFIX_tests, for all the
# *_test.cpp in DIR (a file added later joins it at the next build): one link per
# module instead of one per file. CTest still runs each test in a process of its
# own. Each file is an object library named PREFIX_<file>, so a definition or a
# dependency a file needs (the program it starts, say) is added to that file alone.
function(lw_tests_in dir prefix)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT files)
    return()
  endif()
  set(objects "")
  foreach(f IN LISTS files)
    get_filename_component(stem ${f} NAME_WE)
    add_library(${prefix}_${stem} OBJECT ${f})
    target_compile_options(${prefix}_${stem} PRIVATE ${LW_TEST_CODE_OPTIONS})
    target_link_libraries(${prefix}_${stem} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
    list(APPEND objects ${prefix}_${stem})
  endforeach()
  lw_test(${prefix}_tests LIBS ${objects} ${T_LIBS} LABELS ${T_LABELS})
endfunction()
