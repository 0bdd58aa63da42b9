# Compile time of the project's own code: the standard library, nlohmann's JSON, fmt and (in test
# code) GoogleTest parsed once for the libraries and once for the tests rather than once per
# file, and test and benchmark code unoptimised under the sanitizers, where -O1 roughly doubles
# each test file's compile time and buys nothing: the code under test keeps the build's own flags.
option(KESTROVA_PCH "Precompile the heavy headers every target includes" ON)
if(KESTROVA_FUZZ)
  set(KESTROVA_PCH OFF)
endif()

set(kestrova_pch_headers
  <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <optional>
  <set> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(kestrova_pch_test_headers <gmock/gmock.h> <gtest/gtest.h>)

# kestrova_precompiled_headers(<target> [TESTS]): C++ sources of <target> start from the shared
# precompiled headers (with GoogleTest's for TESTS). The first library and the first test binary
# compile them; the others of their kind, built with the same flags, reuse theirs, since each
# header takes as long to make as a batch takes to compile.
function(kestrova_precompiled_headers target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(NOT KESTROVA_PCH)
    return()
  endif()
  set(kind library)
  if(ARG_TESTS)
    set(kind tests)
  endif()
  get_property(owner GLOBAL PROPERTY kestrova_pch_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set_property(GLOBAL PROPERTY kestrova_pch_${kind} ${target})
  set(headers ${kestrova_pch_headers})
  if(ARG_TESTS)
    list(APPEND headers ${kestrova_pch_test_headers})
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# kestrova_test_code(<target>): a test or benchmark program's own sources, built without
# optimisation under the sanitizers; the libraries it links keep theirs.
function(kestrova_test_code target)
  if(KESTROVA_SANITIZE OR KESTROVA_TSAN)
    target_compile_options(${target} PRIVATE $<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:CXX>>:-O0>)
  endif()
endfunction()
