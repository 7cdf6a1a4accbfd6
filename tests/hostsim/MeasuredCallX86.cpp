/*
 * Calls a function given as a 32-bit address through an x86 assembly stub that compares the stack
 * pointer from before the pushes with the one after the return. The C++ wrapper gives the stub a
 * place for that difference and returns it with the callee's result.
 */
#include "hostsim/MeasuredCall.h"

// uint32_t KorvaneCallMeasured(uint32_t function, const uint32_t* arguments,
//                              uint32_t count, uint32_t* bytesLeft), C convention.
#if defined(_WIN32)
#define KORVANE_ASM_NAME "_KorvaneCallMeasured"
#else
#define KORVANE_ASM_NAME "KorvaneCallMeasured"
#endif

// ebx survives the call by convention, so it keeps the old stack pointer. With two arguments, a
// callee ending in a plain ret leaves 8 bytes and one ending in ret 8 leaves 0. Restoring esp from
// ebx lines up the pops either way.
asm(".text\n"
    ".globl " KORVANE_ASM_NAME "\n" KORVANE_ASM_NAME
    ":\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 12(%ebp), %esi\n"  // arguments
    "  movl 16(%ebp), %ecx\n"  // count
    "  movl %esp, %ebx\n"      // stack before the arguments
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  movl %ebx, %ecx\n"
    "  subl %esp, %ecx\n"  // argument bytes the callee left behind
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  movl %ebx, %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

extern "C" uint32_t KorvaneCallMeasured(uint32_t function, const uint32_t* arguments, uint32_t count,
                                        uint32_t* bytesLeft);

namespace hostsim {

MeasuredResult CallMeasured(uint32_t function, const uint32_t* arguments, uint32_t count) {
  MeasuredResult measured{0, 0};
  measured.result = KorvaneCallMeasured(function, arguments, count, &measured.bytesLeftOnStack);
  return measured;
}

}  // namespace hostsim
