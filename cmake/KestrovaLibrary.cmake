# kestrova_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# Builds libs/<name> by convention: include/ is public, src/**/*.cpp is the static library
# kestrova_<name> (alias kestrova::<name>), tests/**/*_test.cpp is the one test binary
# <name>_tests, registered with CTest.
function(kestrova_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target_base "${name}")
  set(target "kestrova_${target_base}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} STATIC ${sources})
  add_library(kestrova::${target_base} ALIAS ${target})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE kestrova_options ${ARG_PRIVATE_DEPS})
  kestrova_tests(${target_base}_tests DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                 DEPS ${target} ${ARG_TEST_DEPS})
endfunction()

# kestrova_tests(<binary> DIR <dir> DEPS <targets>...): one GoogleTest binary from <dir>/**/*_test.cpp.
function(kestrova_tests binary)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp" "${ARG_DIR}/support/*.cpp")
  if(NOT test_sources)
    return()
  endif()
  add_executable(${binary} ${test_sources})
  target_include_directories(${binary} PRIVATE "${ARG_DIR}")
  target_link_libraries(${binary} PRIVATE ${ARG_DEPS} kestrova_options kestrova_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${binary} PRIVATE
    KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTROVA_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  # A loaded machine can take more than the default five seconds to list a binary's tests.
  # Discovery passes on only the first item of a list-valued property, so the environment
  # holds one variable; ASan's defaults on Linux already detect leaks and never abort.
  gtest_discover_tests(${binary} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "${KESTROVA_LSAN_OPTIONS}")
endfunction()
