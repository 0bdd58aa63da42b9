# KESTROVA_FUZZ instruments every target that takes kestrova_options for AFL++: GCC's own
# block callbacks (-fsanitize-coverage=trace-pc) feed AFL's edge map through a small callback
# of ours (tests/fuzz/support/afl_entry.c). Debian 12's clang cannot build our
# code (no std::expected with GCC 12's library) and AFL's GCC plugin refuses GCC 12, so the
# instrumentation is GCC's and the fork server, persistent loop and shared-memory input are
# AFL's own runtime and driver (tests/fuzz/CMakeLists.txt).
option(KESTROVA_FUZZ "Instrument for coverage-guided fuzzing with AFL++ and build the fuzz drivers" OFF)
if(KESTROVA_FUZZ)
  target_compile_options(kestrova_options INTERFACE -fsanitize-coverage=trace-pc)
endif()
