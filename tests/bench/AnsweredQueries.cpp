#include "AnsweredQueries.h"

#include <cstring>
#include <string>

#include "hostsim/HostSim.h"
#include "platform/Platform.h"
#include "protocol/ExtPacket.h"

namespace bench {

namespace {

inline constexpr uint8_t kQuerySource = 9;  // 127.0.0.9
inline constexpr uint16_t kQueryPort = 5000;
inline constexpr uint8_t kNonce[kNonceSize] = {0x0D, 0xF0, 0x0D, 0x60};

// The query being received, and the Challenges that renewed its cookie
// since it was queued.
AnsweredQuery g_query;
uint64_t g_renewals = 0;
HookCall g_askCall;

// The name of player index in the OEM code page, as a lookup asks for it.
std::string WirePlayerName(uint32_t index, NameKind kind) {
  const std::u16string host = HostPlayerName(index, kind);
  char wire[16] = {};
  PlatformWideToOem(reinterpret_cast<const uint16_t*>(host.c_str()), wire, sizeof wire);
  return wire;
}

// The datagram with a trailer of a cookie of zeros, which asks for one.
std::vector<uint8_t> WithTrailer(std::vector<uint8_t> datagram) {
  datagram.insert(datagram.end(), kProofMagic, kProofMagic + kProofMagicSize);
  datagram.insert(datagram.end(), kCookieSize, 0);
  datagram.insert(datagram.end(), kNonce, kNonce + kNonceSize);
  return datagram;
}

uint8_t* CookieOf(std::vector<uint8_t>& datagram) {
  return datagram.data() + datagram.size() - kProofTrailerSize + ProofOffset::Cookie;
}

void QueueDatagram(const std::vector<uint8_t>& datagram) {
  uint8_t source[16];
  LoopbackAddress(kQuerySource, kQueryPort, source);
  SetStandInDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), source);
}

// The last send was a Challenge: its cookie goes into the query.
bool TakeChallengedCookie() {
  const SendRecord& sends = StandInSends();
  if (sends.lastSize != kChallengeSize || sends.lastBytes[ExtOffset::Type] != 10) return false;
  std::memcpy(CookieOf(g_query.datagram), sends.lastBytes + ChallengeOffset::Cookie, kCookieSize);
  QueueDatagram(g_query.datagram);
  return true;
}

// The source's cookie, from the Challenge to the query with a cookie of
// zeros; false when none came.
bool AskCookie() {
  std::memset(CookieOf(g_query.datagram), 0, kCookieSize);
  QueueDatagram(g_query.datagram);
  ResetStandInSends();
  AdvanceClock(kRefillMilliseconds);
  g_askCall.Receive(kQuerySocket);
  return StandInSends().count == 1 && TakeChallengedCookie();
}

}  // namespace

std::vector<uint8_t> ExtPacketOf(uint8_t type, const char* payload) {
  std::vector<uint8_t> packet = {0x3A, 0xF1, type, 0x00};
  for (const char* at = payload; *at != '\0'; ++at) packet.push_back(static_cast<uint8_t>(*at));
  if (*payload != '\0') packet.push_back(0);
  return packet;
}

AnsweredQuery StatusQueryRow(uint32_t players, NameKind names) {
  return {WithTrailer(ExtPacketOf(3)), StatusReplySize(players) + kEchoSize, names, true};
}

AnsweredQuery FindLastPlayerRow(uint32_t players, NameKind names) {
  return {ExtPacketOf(4, WirePlayerName(players - 1, names).c_str()), kPlayerFoundSize, names};
}

AnsweredQuery ChallengeRow() { return {WithTrailer(ExtPacketOf(3)), kChallengeSize}; }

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
  g_renewals = 0;
  if (query.proven && !AskCookie()) return "the source got no cookie";
  QueueDatagram(g_query.datagram);
  CountSendsOfSize(query.replySize);
  ResetStandInSends();
  return nullptr;
}

int32_t ReceiveAnsweredQuery(HookCall& call) {
  AdvanceClock(g_query.proven ? kValidatedRefillMilliseconds : kRefillMilliseconds);
  const int32_t result = call.Receive(kQuerySocket);
  if (g_query.proven && TakeChallengedCookie()) ++g_renewals;
  return result;
}

const char* CheckAnsweredQueries(uint64_t queries) {
  const SendRecord& sends = StandInSends();
  if (sends.ofCountedSize != queries || sends.count != queries + g_renewals)
    return "a query went unanswered or its reply had the wrong size";
  return nullptr;
}

const char* FinishAnsweredQueries(uint64_t queries) {
  const char* why = CheckAnsweredQueries(queries);
  SetStandInSend(false);
  return why;
}

}  // namespace bench
