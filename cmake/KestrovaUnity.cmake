# Batched compilation: the sources of a target compiled a few at a time, each batch one object.
# Most of an object's compile time goes to the headers and the templates every file of a target
# shares (the records' JSON readers and writers, GoogleTest); a batch pays for them once.
#
# CMake's own unity build names each source by its absolute path, which ties every batch to the
# checkout's place and so defeats a compiler cache shared by clones. These batches include their
# sources by a path relative to the build folder, so their text is the same in every clone.
option(KESTROVA_UNITY "Compile the sources of the project's targets in batches" ON)
set(KESTROVA_UNITY_BATCH 8 CACHE STRING "Sources per batch of a batched target")

# kestrova_unity(<target>): compiles the target's C++ sources in batches of KESTROVA_UNITY_BATCH,
# in their listed order (so files of one folder share a batch). A source file whose
# KESTROVA_ALONE property is set keeps an object of its own.
function(kestrova_unity target)
  if(NOT KESTROVA_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/batches/${target}")
  set(batch "")
  set(count 0)
  set(index 0)
  set(batches "")
  foreach(src IN LISTS sources ITEMS "")
    if(NOT src STREQUAL "")
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(alone "${path}" KESTROVA_ALONE)
      get_source_file_property(generated "${path}" GENERATED)
      if(alone OR generated)
        continue()
      endif()
      file(RELATIVE_PATH rel "${dir}" "${path}")
      string(APPEND batch "#include \"${rel}\"\n")
      set_source_files_properties("${path}" PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR count "${count} + 1")
    endif()
    if(count GREATER 0 AND (count EQUAL KESTROVA_UNITY_BATCH OR src STREQUAL ""))
      set(out "${dir}/batch_${index}.cpp")
      # Written only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT "${out}" CONTENT "${batch}" @ONLY)
      list(APPEND batches "${out}")
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${batches})
  # GCC takes every file of a batch for a header, and a type there with a member from an
  # anonymous namespace for one that other files could see; here each file is included once.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
