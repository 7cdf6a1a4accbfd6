#include "protocol/ReceiveHook.h"

#include "host/HostMemory.h"
#include "protocol/ExtHandlers.h"
#include "protocol/ServerProof.h"

namespace {

// The fixed fields a packet of each type needs before it is acted on.
uint32_t FixedFieldsSize(ExtMessageType type) {
  switch (type) {
    case ExtMessageType::RollRequest:
      return kRollRequestSize;
    case ExtMessageType::TrapRequest:
      return kTrapRequestSize;
    case ExtMessageType::Challenge:
      return kChallengeSize;
    default:
      return kExtHeaderSize;
  }
}

void DispatchExtPacket(ExtDatagram& packet) {
  if (packet.size < kExtHeaderSize) return;
  const auto type = static_cast<ExtMessageType>(ExtTypeOf(packet));
  if (packet.size < FixedFieldsSize(type)) return;
  switch (type) {
    case ExtMessageType::RollRequest:
      return HandleRollRequest(packet);
    case ExtMessageType::RollDone:
      return HandleRollDone(packet);
    case ExtMessageType::StatusQuery:
      return HandleStatusQuery(packet);
    case ExtMessageType::FindPlayer:
      return HandleFindPlayer(packet);
    case ExtMessageType::ShowTextIfEnabled:
      return HandleShowTextIfEnabled(packet);
    case ExtMessageType::ShowText:
      return HandleShowText(packet);
    case ExtMessageType::TextForPlayer:
      return HandleTextForPlayer(packet);
    case ExtMessageType::TrapRequest:
      return HandleTrapRequest(packet);
    case ExtMessageType::Challenge:
      return HandleChallenge(packet);
    default:
      return;  // 1, 6 and unknown types: nobody acts on them
  }
}

// Covers the packet so that the host reads a datagram of its own without
// effect.
void BlankExtPacket(uint8_t* buffer, uint32_t capacity, int32_t* fromLength) {
  const uint32_t covered = capacity < sizeof NeutralPacket ? capacity : sizeof NeutralPacket;
  for (uint32_t i = 0; i < covered; ++i) buffer[i] = NeutralPacket[i];
  if (fromLength != nullptr) *fromLength = kSocketAddressSize;
}

}  // namespace

// Acts on an extension packet of received bytes, then blanks it; gives back
// received. Reached only from the hook's entry below, by a jump with the
// hook's own arguments and the received count in place of flags, so it has
// the hook's convention and returns to the host.
extern "C" int32_t KORVANE_SOCKAPI ReceiveHookTakePacket(uint32_t socket, uint8_t* buffer, int32_t length,
                                                         int32_t received, void* fromAddress,
                                                         int32_t* fromLength) {
  const uint32_t capacity = length > 0 ? static_cast<uint32_t>(length) : 0;
  const uint32_t size =
      static_cast<uint32_t>(received) < capacity ? static_cast<uint32_t>(received) : capacity;
  ExtDatagram packet{socket, buffer, size, capacity, static_cast<const uint8_t*>(fromAddress), fromLength};
  // The handlers cannot throw (the module is built without exceptions); a
  // query that cannot be answered, for lack of memory say, is swallowed
  // like any other.
  DispatchExtPacket(packet);
  BlankExtPacket(buffer, capacity, fromLength);
  return received;
}

// The receive failed (received is the socket library's error result).
// When it failed because the datagram was larger than the buffer, the
// buffer holds the datagram's first bytes: those of an extension packet
// are blanked as for one that was handled, and nothing of it is acted on.
// The error is handed back as it came, and the error code the host reads
// next is untouched. Reached like ReceiveHookTakePacket, from the entry's
// error path.
extern "C" int32_t KORVANE_SOCKAPI ReceiveHookTakeError(uint32_t, uint8_t* buffer, int32_t length,
                                                        int32_t received, void*, int32_t* fromLength) {
  if (length < static_cast<int32_t>(sizeof ExtMagic) ||
      PlatformLastSocketError() != SocketError::DatagramTooLarge)
    return received;
  if (FieldAt<uint16_t>(buffer, ExtOffset::Magic) == ExtMagic)
    BlankExtPacket(buffer, static_cast<uint32_t>(length), fromLength);
  return received;
}

static_assert(ExtOffset::Magic == 0 && ExtMagic == 0xF13A,
              "the entry tests the bytes 3A F1 at the buffer's start");

// The hook's entry. Every datagram the host reads comes through here, so it
// is written in assembly and calls the socket library's recvfrom itself,
// through the module's own binding to it (never through the host's slot):
// the six arguments pushed again exactly as received, the count tested, the
// magic compared, and an ordinary datagram returns to the host; an error
// result is looked at out of that path. On Win32
// that is the import of ws2_32's recvfrom, whose convention is the hook's
// own, so the path is thirteen instructions. The native build is
// position-dependent, so its C library's recvfrom is reached through its
// global offset table entry by absolute address; its C convention wants the
// stack aligned to 16 bytes at the call and leaves the arguments to the
// caller, which costs a pad and an add. A negative length is handed on as
// it came, as on Win32: the native C library reads it as a size above
// 2 GiB, and only the received bytes are written either way.
#if defined(_WIN32)
#define KORVANE_HOOK_ENTRY_CALL \
  "push 24(%esp)\n\t"           \
  "push 24(%esp)\n\t"           \
  "push 24(%esp)\n\t"           \
  "push 24(%esp)\n\t"           \
  "push 24(%esp)\n\t"           \
  "push 24(%esp)\n\t"           \
  "call *__imp__recvfrom@24\n\t"
#define KORVANE_HOOK_ENTRY_RETURN "ret $24"
#define KORVANE_HOOK_TAKE_PACKET "_ReceiveHookTakePacket@24"
#define KORVANE_HOOK_TAKE_ERROR "_ReceiveHookTakeError@24"
#else
#if defined(__PIC__)
#error \
    "the receive hook's entry reaches recvfrom by absolute address: build the native module position-dependent"
#endif
#define KORVANE_HOOK_ENTRY_CALL \
  "sub $4, %esp\n\t"            \
  "push 28(%esp)\n\t"           \
  "push 28(%esp)\n\t"           \
  "push 28(%esp)\n\t"           \
  "push 28(%esp)\n\t"           \
  "push 28(%esp)\n\t"           \
  "push 28(%esp)\n\t"           \
  "call *recvfrom@GOT\n\t"      \
  "add $28, %esp\n\t"
#define KORVANE_HOOK_ENTRY_RETURN "ret"
#define KORVANE_HOOK_TAKE_PACKET "ReceiveHookTakePacket"
#define KORVANE_HOOK_TAKE_ERROR "ReceiveHookTakeError"
#endif

extern "C" __attribute__((naked)) int32_t KORVANE_SOCKAPI ReceiveHook(uint32_t, uint8_t*, int32_t, int32_t,
                                                                      void*, int32_t*) {
  asm(
      // n = recvfrom(socket, buffer, length, flags, fromAddress, fromLength):
      // each push takes the next argument down.
      KORVANE_HOOK_ENTRY_CALL
      // Datagrams too short for the magic are the host's, untouched; so
      // is every datagram that does not begin with 3A F1. Errors leave by
      // a path of their own.
      "cmp $2, %eax\n\t"
      "jl 3f\n\t"
      "mov 8(%esp), %ecx\n\t"
      "cmpw $0xF13A, (%ecx)\n\t"
      "je 2f\n"
      "1:\n\t" KORVANE_HOOK_ENTRY_RETURN
      "\n"
      // An extension packet: n takes the place of flags, and the hook ends
      // in ReceiveHookTakePacket, whose result is n.
      "2:\n\t"
      "mov %eax, 16(%esp)\n\t"
      "jmp " KORVANE_HOOK_TAKE_PACKET
      "\n"
      // A count of 0 or 1 goes back to the host; an error (-1) ends in
      // ReceiveHookTakeError the same way.
      "3:\n\t"
      "cmp $-1, %eax\n\t"
      "jne 1b\n\t"
      "mov %eax, 16(%esp)\n\t"
      "jmp " KORVANE_HOOK_TAKE_ERROR);
}
