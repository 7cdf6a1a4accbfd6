// What the processor offers beyond the i686 that both builds compile for.
// Neither build assumes SSE2 (the DLL is compiled for i686, the native
// build for the same); a loop that uses it is compiled for it alone
// (__attribute__((target("sse2")))) and runs only where the processor says
// it has it. The question is one CPUID instruction, asked once at the first
// attach; every i686 answers CPUID.
#pragma once

#include <cstdint>

// CPUID leaf 1: EDX bit 26 is SSE2.
inline bool ProcessorHasSse2() {
  uint32_t eax = 1;
  uint32_t ebx;
  uint32_t ecx = 0;
  uint32_t edx;
  __asm__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  return ((edx >> 26) & 1u) != 0;
}
