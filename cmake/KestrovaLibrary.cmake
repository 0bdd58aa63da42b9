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
  kestrova_precompiled_headers(${target})
  kestrova_unity(${target})
  kestrova_tests(${target_base}_tests DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                 DEPS ${target} ${ARG_TEST_DEPS})
endfunction()

# kestrova_tests(<binary> DIR <dir> [EXCLUDE <subfolder>] [ALONE <gtest filter>] DEPS <targets>...):
# one GoogleTest binary from <dir>/**/*_test.cpp, leaving out <dir>/<subfolder> (another binary's).
# The cases ALONE names run in a process of their own (see kestrova_test_shards).
function(kestrova_tests binary)
  cmake_parse_arguments(ARG "" "DIR;EXCLUDE;ALONE" "DEPS" ${ARGN})
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp" "${ARG_DIR}/support/*.cpp")
  if(ARG_EXCLUDE)
    foreach(src IN LISTS test_sources)
      string(FIND "${src}" "${ARG_DIR}/${ARG_EXCLUDE}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM test_sources "${src}")
      endif()
    endforeach()
  endif()
  if(NOT test_sources)
    return()
  endif()
  add_executable(${binary} ${test_sources})
  target_include_directories(${binary} PRIVATE "${ARG_DIR}")
  target_link_libraries(${binary} PRIVATE ${ARG_DEPS} kestrova_options kestrova_testing GTest::gtest GTest::gmock GTest::gtest_main)
  kestrova_build_paths(${binary})
  kestrova_precompiled_headers(${binary} TESTS)
  kestrova_unity(${binary})
  kestrova_test_code(${binary})
  kestrova_test_shards(${binary} "${ARG_ALONE}" ${test_sources})
endfunction()

# Registers a GoogleTest binary with CTest as a few shards (GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX)
# rather than one process per case: a start of the largest binaries costs seconds, and the cases
# of one binary are spread over the shards in turn, so slow suites do not land on one shard.
# About one shard per six test files. The full output (shown only when an entry fails) names each
# case as it starts, so a shard that runs out of time shows the case it was stuck in.
set(KESTROVA_TEST_FILES_PER_SHARD 6 CACHE STRING "Test source files per CTest shard of a GoogleTest binary")
#
# Cases that fork and let the child carry on in the process's state (the kill-at-every-step tests,
# a death test) run apart, in an entry of their own (<binary>.alone): a child forked while a
# thread left by another case holds a lock of the sanitizer's allocator would wait for it forever.
function(kestrova_test_shards binary alone)
  set(files ${ARGN})
  set(filter "")
  if(alone)
    set(filter "GTEST_FILTER=-${alone};")
    add_test(NAME ${binary}.alone COMMAND ${binary})
    set_tests_properties(${binary}.alone PROPERTIES
      LABELS gtest
      COST 1000
      ENVIRONMENT "GTEST_FILTER=${alone};${KESTROVA_LSAN_OPTIONS}")
  endif()
  list(FILTER files INCLUDE REGEX "_test\\.cpp$")
  list(LENGTH files count)
  math(EXPR shards "(${count} + ${KESTROVA_TEST_FILES_PER_SHARD} - 1) / ${KESTROVA_TEST_FILES_PER_SHARD}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(name "${binary}.shard${index}")
    add_test(NAME ${name} COMMAND ${binary})
    # The cost orders the start: big binaries' shards before the many small entries.
    set_tests_properties(${name} PROPERTIES
      LABELS gtest
      COST ${count}
      ENVIRONMENT "${filter}GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};${KESTROVA_LSAN_OPTIONS}")
  endforeach()
endfunction()

# kestrova_build_paths(<program>): compiles kestrova/testing/build_paths.hpp's answers into
# <program>. The helper programs come from the program's properties KESTROVA_TEST_SHARE and
# KESTROVA_STANDIN_MODELS, which may be set after this call.
function(kestrova_build_paths program)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/build_paths/${program}.cpp")
  file(GENERATE OUTPUT "${out}" CONTENT "#include \"kestrova/testing/build_paths.hpp\"
namespace kestrova::test_support {
const char* source_dir() { return \"${PROJECT_SOURCE_DIR}\"; }
const char* shared_dir() { return \"${PROJECT_SOURCE_DIR}/../shared\"; }
const char* test_share_program() { return \"$<GENEX_EVAL:$<TARGET_PROPERTY:${program},KESTROVA_TEST_SHARE>>\"; }
const char* standin_models_dir() { return \"$<GENEX_EVAL:$<TARGET_PROPERTY:${program},KESTROVA_STANDIN_MODELS>>\"; }
}  // namespace kestrova::test_support
")
  set_source_files_properties("${out}" PROPERTIES GENERATED ON KESTROVA_ALONE ON)
  target_sources(${program} PRIVATE "${out}")
  target_link_libraries(${program} PRIVATE kestrova_testing)
endfunction()
