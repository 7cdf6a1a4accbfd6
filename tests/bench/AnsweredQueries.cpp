#include "AnsweredQueries.h"

#include <string>

#include "hostsim/HostSim.h"
#include "platform/Platform.h"
#include "protocol/ExtPacket.h"

namespace bench {

namespace {

inline constexpr uint8_t kQuerySource = 9;  // 127.0.0.9
inline constexpr uint16_t kQueryPort = 5000;

// The query being received.
AnsweredQuery g_query;

// The name of player index in the OEM code page, as a lookup asks for it.
std::string WirePlayerName(uint32_t index, NameKind kind) {
  const std::u16string host = HostPlayerName(index, kind);
  char wire[16] = {};
  PlatformWideToOem(reinterpret_cast<const uint16_t*>(host.c_str()), wire, sizeof wire);
  return wire;
}

}  // namespace

// A payload of "ab" gives 4 + 2 + 1 = 7 bytes with its NUL; an empty payload leaves just the four
// leading bytes.
std::vector<uint8_t> ExtPacketOf(uint8_t type, const char* payload) {
  std::vector<uint8_t> packet = {0x3A, 0xF1, type, 0x00};
  for (const char* at = payload; *at != '\0'; ++at) packet.push_back(static_cast<uint8_t>(*at));
  if (*payload != '\0') packet.push_back(0);
  return packet;
}

std::vector<uint8_t> ProvenStatusQuery() {
  std::vector<uint8_t> packet = ExtPacketOf(3);
  packet.insert(packet.end(), std::begin(kProofMagic), std::end(kProofMagic));
  packet.insert(packet.end(), kCookieSize, 0);
  packet.insert(packet.end(), {0x5E, 0x11, 0xC0, 0x7A});  // the nonce
  return packet;
}

AnsweredQuery StatusQueryRow(uint32_t players, NameKind names) {
  return {ProvenStatusQuery(), StatusReplySize(players) + kEchoSize, names, true};
}

AnsweredQuery FindLastPlayerRow(uint32_t players, NameKind names) {
  return {ExtPacketOf(4, WirePlayerName(players - 1, names).c_str()), kPlayerFoundSize, names};
}

AnsweredQuery ChallengeRow() { return {ProvenStatusQuery(), kChallengeSize}; }

const char* StartAnsweredQueriesOfBothKinds(uint32_t players) {
  hostsim::HostSimulator& sim = StartThinHostOfBothKinds(players);
  // Attached as the host attaches the module (once a process): the name
  // conversion's table is built.
  if (!AttachModule()) return "the module could not be attached";
  if (!ModuleReadsSetClock()) return "the module does not read the benchmark's clock";
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOfHook());
  SetStandInSend(true);
  return nullptr;
}

const char* StartAnsweredQueries(uint32_t players, const AnsweredQuery& query) {
  if (const char* why = StartAnsweredQueriesOfBothKinds(players)) return why;
  WalkFirstPlayers(query.names, players);
  return QueueAnsweredQuery(query);
}

const char* QueueAnsweredQuery(const AnsweredQuery& query) {
  g_query = query;
  uint8_t source[16];
  LoopbackAddress(kQuerySource, kQueryPort, source);
  SetStandInDatagram(query.datagram.data(), static_cast<uint32_t>(query.datagram.size()), source);
  SetStandInCookieTaking(query.proven);
  ResetStandInSends();
  if (query.proven) {
    // The first query asks for the cookie, with eight zeros.
    static HookCall ask;
    AdvanceClock(kRefillMilliseconds);
    ask.Receive(kQuerySocket);
    if (StandInSends().cookiesTaken != 1 || StandInSends().count != 0) return "the query got no cookie";
    ResetStandInSends();
  }
  return nullptr;
}

int32_t ReceiveAnsweredQuery(HookCall& call) {
  AdvanceClock(g_query.proven ? kValidatedRefillMilliseconds : kRefillMilliseconds);
  return call.Receive(kQuerySocket);
}

const char* CheckAnsweredQueries(uint64_t queries) {
  const SendRecord& sends = StandInSends();
  if (sends.count != queries || (queries > 0 && sends.lastSize != g_query.replySize))
    return "a query went unanswered or its reply had the wrong size";
  return nullptr;
}

const char* FinishAnsweredQueries(uint64_t queries) {
  const char* why = CheckAnsweredQueries(queries);
  SetStandInSend(false);
  SetStandInCookieTaking(false);
  return why;
}

}  // namespace bench
