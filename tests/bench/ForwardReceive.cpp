#include "ForwardReceive.h"

// Below the pad: the caller's six arguments, pushed again in their order.
#define HAND_ON_SIX_ARGUMENTS \
  "push 28(%esp)\n\t"         \
  "push 28(%esp)\n\t"         \
  "push 28(%esp)\n\t"         \
  "push 28(%esp)\n\t"         \
  "push 28(%esp)\n\t"         \
  "push 28(%esp)\n\t"

// As the hook's entry in the native build: the stack aligned to 16 bytes
// at the call, recvfrom through its global offset table entry.
extern "C" __attribute__((naked)) int32_t ForwardReceive(uint32_t, uint8_t*, int32_t, int32_t, void*,
                                                         int32_t*) {
  asm("sub $4, %esp\n\t" HAND_ON_SIX_ARGUMENTS
      "call *recvfrom@GOT\n\t"
      "add $28, %esp\n\t"
      "ret");
}

// The same entry, back to its caller by an indirect jump instead of ret.
extern "C" __attribute__((naked)) int32_t ForwardReceiveReturningByJump(uint32_t, uint8_t*, int32_t, int32_t,
                                                                        void*, int32_t*) {
  asm("sub $4, %esp\n\t" HAND_ON_SIX_ARGUMENTS
      "call *recvfrom@GOT\n\t"
      "add $28, %esp\n\t"
      "pop %ecx\n\t"
      "jmp *%ecx");
}
