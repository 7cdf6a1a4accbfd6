#include "AnsweredQueries.h"

#include <string>

#include "hostsim/HostSim.h"
#include "platform/Platform.h"
#include "protocol/ExtPacket.h"

namespace bench {

namespace {

inline constexpr uint8_t kQuerySource = 9;  // 127.0.0.9
inline constexpr uint16_t kQueryPort = 5000;

// The name of player index in the OEM code page, as a lookup asks for it.
std::string WirePlayerName(uint32_t index, NameKind kind) {
  const std::u16string host = HostPlayerName(index, kind);
  char wire[16] = {};
  PlatformWideToOem(reinterpret_cast<const uint16_t*>(host.c_str()), wire, sizeof wire);
  return wire;
}

}  // namespace

std::vector<uint8_t> ExtPacketOf(uint8_t type, const char* payload) {
  std::vector<uint8_t> packet = {0x3A, 0xF1, type, 0x00};
  for (const char* at = payload; *at != '\0'; ++at) packet.push_back(static_cast<uint8_t>(*at));
  if (*payload != '\0') packet.push_back(0);
  return packet;
}

AnsweredQuery StatusQueryRow(uint32_t players, NameKind names) {
  return {ExtPacketOf(3), StatusReplySize(players), names};
}

AnsweredQuery FindLastPlayerRow(uint32_t players, NameKind names) {
  return {ExtPacketOf(4, WirePlayerName(players - 1, names).c_str()), kPlayerFoundSize, names};
}

AnsweredQuery ChallengeRow() {
  std::vector<uint8_t> datagram = ExtPacketOf(3);
  datagram.insert(datagram.end(), kProofMagic, kProofMagic + kProofMagicSize);
  datagram.insert(datagram.end(), kCookieSize, 0);            // a cookie of zeros asks for one
  datagram.insert(datagram.end(), {0x0D, 0xF0, 0x0D, 0x60});  // the nonce
  return {datagram, kChallengeSize};
}

const char* StartAnsweredQueries(uint32_t players, const AnsweredQuery& query) {
  hostsim::HostSimulator& sim = StartThinHost(players, query.names);
  // Attached as the host attaches the module (once a process): the name
  // conversion's table is built.
  if (!AttachModule()) return "the module could not be attached";
  if (!ModuleReadsSetClock()) return "the module does not read the benchmark's clock";
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOfHook());
  uint8_t source[16];
  LoopbackAddress(kQuerySource, kQueryPort, source);
  SetStandInDatagram(query.datagram.data(), static_cast<uint32_t>(query.datagram.size()), source);
  SetStandInSend(true);
  ResetStandInSends();
  return nullptr;
}

const char* FinishAnsweredQueries(uint64_t queries, const AnsweredQuery& query) {
  const SendRecord sends = StandInSends();
  SetStandInSend(false);
  if (sends.count != queries || sends.lastSize != query.replySize)
    return "a query went unanswered or its reply had the wrong size";
  return nullptr;
}

}  // namespace bench
