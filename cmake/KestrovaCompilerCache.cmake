# A compiler cache, when ccache is installed: a machine that built the project before (in any
# clone) recompiles only what changed. The cache is ccache's own folder under the user's cache
# folder, so it outlives the clone.
#
# Paths below the checkout are hashed relative to it, and the working folder not at all, so
# clones in different places share the cache; the precompiled headers are cached too.
option(KESTROVA_CCACHE "Compile through ccache when it is installed" ON)
if(KESTROVA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(KESTROVA_CCACHE_PROGRAM ccache)
  if(KESTROVA_CCACHE_PROGRAM)
    set(kestrova_ccache_launcher
        /usr/bin/env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        "${KESTROVA_CCACHE_PROGRAM}")
    # A cache folder that cannot be written (a read-only home) would fail every compile: try one.
    set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/ccache-probe")
    file(WRITE "${probe}.cpp" "int kestrova_ccache_probe() { return 0; }\n")
    execute_process(COMMAND ${kestrova_ccache_launcher} "${CMAKE_CXX_COMPILER}" -c "${probe}.cpp" -o "${probe}.o"
                    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_VARIABLE probe_error)
    if(probe_result EQUAL 0)
      set(CMAKE_C_COMPILER_LAUNCHER ${kestrova_ccache_launcher})
      set(CMAKE_CXX_COMPILER_LAUNCHER ${kestrova_ccache_launcher})
      message(STATUS "Compiling through ${KESTROVA_CCACHE_PROGRAM}")
    else()
      message(STATUS "Not compiling through ccache, which failed: ${probe_error}")
    endif()
  endif()
endif()
