# lw_test(NAME SOURCES... LIBS ...): one GoogleTest executable registered with CTest.
function(lw_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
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
