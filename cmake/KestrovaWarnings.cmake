# Compile options shared by every target of the project.
add_library(kestrova_options INTERFACE)
target_compile_options(kestrova_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  # Identical floating-point results on every machine: no fused multiply-add contraction.
  -ffp-contract=off
  # Every target threads; the same -pthread (and so _REENTRANT) everywhere lets targets share
  # one precompiled header, which GCC refuses under a different definition.
  -pthread)
if(KESTROVA_WERROR)
  target_compile_options(kestrova_options INTERFACE -Werror)
endif()
if(KESTROVA_SANITIZE)
  target_compile_options(kestrova_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kestrova_options INTERFACE -fsanitize=address,undefined)
  # Position-independent, an instrumented executable applies millions of relocations at every
  # start, and the tests start them thousands of times.
  target_link_options(kestrova_options INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(KESTROVA_TSAN)
  if(KESTROVA_SANITIZE)
    message(FATAL_ERROR "KESTROVA_TSAN and KESTROVA_SANITIZE exclude each other")
  endif()
  target_compile_options(kestrova_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kestrova_options INTERFACE -fsanitize=thread)
endif()
