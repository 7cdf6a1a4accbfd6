#include "protocol/ServerProof.h"

#include <cstring>

#include "host/HostMemory.h"
#include "platform/Platform.h"
#include "platform/SpinLock.h"
#include "protocol/ExtRequests.h"
#include "protocol/SipHash.h"

namespace {

inline constexpr uint32_t kRecentRequests = 8;
inline constexpr uint32_t kLongestRequest = kRollRequestSize + kProofTrailerSize;

// A server takes a cookie in the slot it was handed out in and the next
// one, so for 30 to 60 seconds after it made it. A request that went out
// with a cookie younger than 25 seconds (5 seconds left for the way there
// and back) was taken: a Challenge for it is the renewal that follows the
// request served in the cookie's next slot. One that went out with none,
// or with a cookie of 60 seconds or more, was refused: its Challenge is
// the server's answer instead of serving it. Between the two the client
// cannot tell which.
inline constexpr uint32_t kCookieSurelyTakenMilliseconds = 25000;
inline constexpr uint32_t kCookieSurelyRefusedMilliseconds = 60000;

enum class SentCookie : uint8_t { SurelyTaken, Uncertain, SurelyRefused };

struct SentRequest {
  uint8_t bytes[kLongestRequest];
  uint32_t size;
  uint32_t nonce;
  bool used;
  bool awaitsRollDone;  // a roll whose RollDone has not come yet
  SentCookie cookie;
};

// What this client knows of the one server its link sends to. It starts
// afresh whenever the link names another server.
struct ServerKnowledge {
  SenderAddress server;
  bool known;
  bool takesPart;
  uint8_t cookie[kCookieSize];
  bool hasCookie;
  uint32_t cookieTakenAt;  // PlatformMilliseconds() when it came
  SentRequest recent[kRecentRequests];  // the last request at lastSent
  uint32_t lastSent;
};

// Shared by the notice thread that sends requests and the hook's threads
// that read the answers; no host function is called under the lock.
ServerKnowledge Knowledge = {};
SpinLock KnowledgeLock;

// Nonces: a counter hashed under a key of this process's own, drawn from
// the system's random source at the first request, so that nobody off the
// path can tell the next one. Should the source fail, the key comes from
// the clock and this state's place in memory: guessable with effort, which
// costs only what a nonce guards, a forged RollDone's sound or Challenge.
uint8_t NonceKey[kSipHashKeySize] = {};
uint32_t NoncesDrawn = 0;

void DrawNonceKey() {
  if (PlatformFillRandom(NonceKey, sizeof NonceKey)) return;
  SetFieldAt<uint32_t>(NonceKey, 0, PlatformMilliseconds());
  SetFieldAt<uint32_t>(NonceKey, 4, AddressOf(&Knowledge));
}

// Under the lock.
uint32_t DrawNonce() {
  if (NoncesDrawn == 0) DrawNonceKey();
  ++NoncesDrawn;
  uint8_t counter[sizeof NoncesDrawn];
  SetFieldAt<uint32_t>(counter, 0, NoncesDrawn);
  return static_cast<uint32_t>(SipHash24(NonceKey, counter, sizeof counter));
}

// Under the lock: forgets what belonged to another server.
void KnowServer(const SenderAddress& server) {
  if (Knowledge.known && Knowledge.server == server) return;
  Knowledge = ServerKnowledge{};
  Knowledge.server = server;
  Knowledge.known = true;
}

SentRequest* FindRecentRequest(uint32_t nonce) {
  for (SentRequest& request : Knowledge.recent) {
    if (request.used && request.nonce == nonce) return &request;
  }
  return nullptr;
}

inline constexpr uint8_t kNoCookie[kCookieSize] = {};

void WriteTrailer(uint8_t* trailer, const uint8_t (&cookie)[kCookieSize], uint32_t nonce) {
  std::memcpy(trailer + ProofOffset::Magic, kProofMagic, kProofMagicSize);
  std::memcpy(trailer + ProofOffset::Cookie, cookie, kCookieSize);
  SetFieldAt<uint32_t>(trailer, ProofOffset::Nonce, nonce);
}

bool IsRequestType(const uint8_t* request, ExtMessageType type) {
  return FieldAt<uint16_t>(request, ExtOffset::Type) == static_cast<uint16_t>(type);
}

// Under the lock: what the cookie that a request goes out with now tells
// of the server's answer.
SentCookie JudgeCookieNow() {
  if (!Knowledge.hasCookie) return SentCookie::SurelyRefused;
  const uint32_t age = PlatformMilliseconds() - Knowledge.cookieTakenAt;
  if (age < kCookieSurelyTakenMilliseconds) return SentCookie::SurelyTaken;
  if (age < kCookieSurelyRefusedMilliseconds) return SentCookie::Uncertain;
  return SentCookie::SurelyRefused;
}

// Under the lock: whether a Challenge for the request means that the
// server refused it. A request surely taken was carried out, and so was a
// roll whose RollDone came. A trap request of uncertain cookie is not
// repeated either: placing a trap twice is worse than a key pressed once
// more.
bool WasRefused(const SentRequest& request) {
  switch (request.cookie) {
    case SentCookie::SurelyTaken:
      return false;
    case SentCookie::SurelyRefused:
      return true;
    case SentCookie::Uncertain:
      break;
  }
  return request.awaitsRollDone;
}

// Under the lock.
void TakeCookie(const uint8_t* cookie) {
  std::memcpy(Knowledge.cookie, cookie, kCookieSize);
  Knowledge.hasCookie = true;
  Knowledge.cookieTakenAt = PlatformMilliseconds();
}

// Under the lock: the trailer for a new request, and the request noted as
// the last one sent.
void NoteSentRequest(uint8_t* request, uint32_t fieldsSize) {
  const uint32_t nonce = DrawNonce();
  WriteTrailer(request + fieldsSize, Knowledge.cookie, nonce);
  const uint32_t size = fieldsSize + kProofTrailerSize;
  Knowledge.lastSent = (Knowledge.lastSent + 1) % kRecentRequests;
  SentRequest& sent = Knowledge.recent[Knowledge.lastSent];
  sent = SentRequest{};
  std::memcpy(sent.bytes, request, size);
  sent.size = size;
  sent.nonce = nonce;
  sent.used = true;
  sent.awaitsRollDone = IsRequestType(request, ExtMessageType::RollRequest);
  sent.cookie = JudgeCookieNow();
}

// Under the lock: the challenge's cookie taken, and into resend the last
// request with it when the challenge answers that one and it was refused;
// its size, 0 when there is nothing to send.
uint32_t TakeChallenge(const uint8_t* challenge, uint8_t (&resend)[kLongestRequest]) {
  SentRequest* request = FindRecentRequest(FieldAt<uint32_t>(challenge, ChallengeOffset::Nonce));
  if (request == nullptr) return 0;
  Knowledge.takesPart = true;
  TakeCookie(challenge + ChallengeOffset::Cookie);
  if (request != &Knowledge.recent[Knowledge.lastSent] || !WasRefused(*request)) return 0;
  // The repeat goes with the cookie just handed out, so the server takes
  // it: a challenge of the repeat brings no third sending.
  request->cookie = SentCookie::SurelyTaken;
  std::memcpy(request->bytes + request->size - kProofTrailerSize + ProofOffset::Cookie, Knowledge.cookie,
              kCookieSize);
  std::memcpy(resend, request->bytes, request->size);
  return request->size;
}

// A reply's echo at offset: the magic and a nonce.
bool ReadEcho(const ExtDatagram& packet, uint32_t offset, uint32_t* nonce) {
  if (packet.size < offset + kEchoSize) return false;
  if (std::memcmp(packet.buffer + offset + EchoOffset::Magic, kProofMagic, kProofMagicSize) != 0)
    return false;
  *nonce = FieldAt<uint32_t>(packet.buffer, offset + EchoOffset::Nonce);
  return true;
}

// Under the lock.
bool TakeEchoedRollDone(uint32_t nonce) {
  SentRequest* request = FindRecentRequest(nonce);
  if (request == nullptr || !request->awaitsRollDone) return false;
  request->awaitsRollDone = false;
  Knowledge.takesPart = true;
  return true;
}

}  // namespace

int32_t SendRequestWithProof(uint8_t* request, uint32_t fieldsSize) {
  if (fieldsSize + kProofTrailerSize > kLongestRequest) return 0;
  SenderAddress server{};
  const bool known = FindServerAddress(&server);
  {
    SpinLockGuard guard(KnowledgeLock);
    if (known) {
      KnowServer(server);
      NoteSentRequest(request, fieldsSize);
    } else {
      // No link, or one that is not IPv4, whose answers cannot be told.
      WriteTrailer(request + fieldsSize, kNoCookie, DrawNonce());
    }
  }
  return SendToServer(request, fieldsSize + kProofTrailerSize);
}

void HandleChallenge(const ExtDatagram& packet) {
  if (packet.size < kChallengeSize) return;
  SenderAddress sender{};
  SenderAddress server{};
  if (!FindSender(packet, &sender) || !FindServerAddress(&server) || !(sender == server)) return;
  uint8_t resend[kLongestRequest];
  uint32_t size = 0;
  {
    SpinLockGuard guard(KnowledgeLock);
    KnowServer(server);
    size = TakeChallenge(packet.buffer, resend);
  }
  if (size != 0) SendToServer(resend, size);
}

bool TakeRollDone(const ExtDatagram& packet) {
  uint32_t nonce = 0;
  const bool echoed = ReadEcho(packet, kRollDoneSize, &nonce);
  SenderAddress sender{};
  SenderAddress server{};
  const bool fromServer = FindSender(packet, &sender) && FindServerAddress(&server) && sender == server;
  SpinLockGuard guard(KnowledgeLock);
  if (fromServer) KnowServer(server);
  const bool serverTakesPart = Knowledge.known && Knowledge.takesPart;
  if (!echoed) return !serverTakesPart;
  return fromServer && TakeEchoedRollDone(nonce);
}
