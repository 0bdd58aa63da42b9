// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls this at the start
// of every basic block; the edge (previous block, this block) counts in AFL's shared map, as
// AFL's own instrumentation does. Built without instrumentation of its own.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

enum { kMapMask = (1 << 16) - 1 };

static __thread uint32_t previous_block;

void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uint32_t block = (uint32_t)(((pc >> 4) ^ (pc << 8)) * 0x9E3779B1u) >> 16;
  __afl_area_ptr[(block ^ previous_block) & kMapMask]++;
  previous_block = block >> 1;
}
