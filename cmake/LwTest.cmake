# Under the sanitizers every test runs with the leak suppressions of
# tests/lsan.supp (allocations that system libraries make once and keep by
# design, each named there with its reason), and with whole allocation stacks,
# also through libraries built without frame pointers (GLib), so that those
# entries match and a leak there names its caller.
set(LW_SANITIZER_TEST_ENV "")
if(LW_SANITIZE)
  set(LW_SANITIZER_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:fast_unwind_on_malloc=0")
endif()

# lw_test(NAME SOURCES... LIBS ...): one GoogleTest executable registered with CTest.
function(lw_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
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

# lw_tests_in(DIR PREFIX LIBS ...): one test executable per *_test.cpp in DIR, so
# independent suites never block each other's build.
function(lw_tests_in dir prefix)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(f IN LISTS files)
    get_filename_component(stem ${f} NAME_WE)
    lw_test(${prefix}_${stem} SOURCES ${f} LIBS ${T_LIBS} LABELS ${T_LABELS})
  endforeach()
endfunction()
