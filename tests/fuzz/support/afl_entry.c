// What the fuzz build puts between AFL++ and a driver. Built without instrumentation of its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Edge coverage from GCC's -fsanitize-coverage=trace-pc: GCC calls this at the start of every
// basic block; the edge (previous block, this block) counts in AFL's shared map, as AFL's own
// instrumentation does.
extern uint8_t* __afl_area_ptr;

enum { kMapMask = (1 << 16) - 1 };

static __thread uint32_t previous_block;

void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uint32_t block = (uint32_t)(((pc >> 4) ^ (pc << 8)) * 0x9E3779B1u) >> 16;
  __afl_area_ptr[(block ^ previous_block) & kMapMask]++;
  previous_block = block >> 1;
}

// AFL's driver hands over the input where it lies in shared memory, where AddressSanitizer
// cannot see a read past its end; the driver gets an exact heap copy instead (linked with
// --wrap=LLVMFuzzerTestOneInput).
int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* copy = (uint8_t*)malloc(size);
  if (size != 0) memcpy(copy, data, size);
  const int result = __real_LLVMFuzzerTestOneInput(copy, size);
  free(copy);
  return result;
}
