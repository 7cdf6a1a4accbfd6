// korvane-farm: many fake Korvane servers in one process on loopback,
// answering status queries and player lookups in the extension protocol's
// wire format. Seeded shares of them stay silent, answer late or lose their
// first request, and answers can be spread over a delay, so that
// korvane-query can be measured against a server list.
//
//   korvane-farm --servers N --scenario all|spread|mixed --seed S --list FILE
//       [--validation legacy|validating] [--hostile K] [--players P] [--lifetime SECONDS]
//
// A server is an address of 127.0.0.0/8 and a port: each socket is bound
// to a port on every address and serves one server on each of up to 50
// addresses (127.0.0.1, 127.0.0.2, ...), replying from the address it was
// asked on, so that 100,000 servers need a few hundred descriptors.
//
// --validation validating (the default) makes every server take part in
// address validation as the module does: a request with the proof trailer
// and no valid cookie gets a Challenge, one with a valid cookie its answer
// with the echo; legacy servers ignore the trailer. A slow or spread
// server's Challenge is as late as its answer, as over a real path, where
// a server that validates costs two round trips. --hostile K makes K
// servers (chosen by the seed) spray, for every request they get, forged
// answers, echoes and Challenges from the address and port of every other
// server to the port the request came from, a few times over 0.3 s; their
// own answers are honest. Forged status answers name the server "forged".
// --players P gives every roster P players (otherwise 1 to 4).
//
// The list names every server with its behaviour as a comment; "ready" on
// stdout says that all of them listen. It runs until SIGTERM or SIGINT (or
// --lifetime seconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "protocol/ExtPacket.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Behaviour { Prompt, Silent, Slow, LosesFirst, Hostile };

const char* BehaviourName(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::Silent:
      return "silent";
    case Behaviour::Slow:
      return "slow";
    case Behaviour::LosesFirst:
      return "loses-first";
    case Behaviour::Hostile:
      return "hostile";
    default:
      return "prompt";
  }
}

constexpr int kSlowMs = 1500;
constexpr int kSpreadMs = 200;
constexpr uint32_t kFirstAddress = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kAddressesPerSocket = 50;
constexpr int kSprayRounds = 3;
constexpr int kSprayIntervalMs = 100;
// The largest roster an answer with the echo carries: 72 + 18 * 3634 + 8
// bytes fit a datagram, one player more would not.
constexpr int kMostEchoedPlayers = 3634;

struct Server {
  Behaviour behaviour = Behaviour::Prompt;
  int requests = 0;
  int players = 1;
  std::vector<uint8_t> statusReply;  // made at the first request
};

struct Socket {
  int fd = -1;
  uint16_t port = 0;
};

// Something to send later: a delayed answer or a round of forgeries.
struct Pending {
  Clock::time_point due;
  uint32_t server;  // the sender
  sockaddr_in to;
  std::vector<uint8_t> bytes;  // empty: a round of forgeries to "to"
  int roundsLeft = 0;
  bool operator>(const Pending& other) const { return due > other.due; }
};

struct Settings {
  int servers = 1000;
  std::string scenario = "all";
  unsigned seed = 1;
  std::string list = "farm-list.txt";
  int lifetimeSeconds = 120;
  bool validating = true;
  int hostile = 0;
  int players = 0;  // 0: 1 to 4
};

volatile sig_atomic_t stopping = 0;

void Stop(int) { stopping = 1; }

bool ParseSettings(int argc, char** argv, Settings* settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--servers") {
      settings->servers = std::atoi(value);
    } else if (key == "--scenario") {
      settings->scenario = value;
    } else if (key == "--seed") {
      settings->seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (key == "--list") {
      settings->list = value;
    } else if (key == "--lifetime") {
      settings->lifetimeSeconds = std::atoi(value);
    } else if (key == "--validation") {
      if (std::string(value) != "legacy" && std::string(value) != "validating") return false;
      settings->validating = std::string(value) == "validating";
    } else if (key == "--hostile") {
      settings->hostile = std::atoi(value);
    } else if (key == "--players") {
      settings->players = std::atoi(value);
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && settings->servers > 0 && settings->hostile >= 0 &&
         settings->hostile <= settings->servers && settings->players >= 0 && settings->players <= 3635 &&
         (settings->scenario == "all" || settings->scenario == "spread" || settings->scenario == "mixed");
}

// Low byte first: 0x1234 is appended as 34 12. AnswerTo reads the header in the same order.
void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

std::string PlayerName(uint32_t server, int k) { return "P" + std::to_string(server) + "-" + std::to_string(k); }

// 72 + 18 * n bytes: header, option word, status record, roster. The
// status text names the server, or says "forged".
std::vector<uint8_t> StatusReplyFor(uint32_t number, int players, bool forged) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kStatusReplyHeaderSize + kRosterEntrySize * static_cast<size_t>(players) + kEchoSize);
  AppendU16(bytes, ExtMagic);
  AppendU16(bytes, static_cast<uint16_t>(ExtMessageType::StatusQuery));
  AppendU32(bytes, 0x28);
  std::vector<uint8_t> status(kStatusRecordSize, 0);
  if (forged) {
    std::snprintf(reinterpret_cast<char*>(status.data()), kStatusTextSize, "forged");
  } else {
    std::snprintf(reinterpret_cast<char*>(status.data()), kStatusTextSize, "farm %u", number);
  }
  std::snprintf(reinterpret_cast<char*>(status.data() + 18), kStatusTextSize, "dunes");
  status[48] = 0x04;
  status[50] = 0x01;
  bytes.insert(bytes.end(), status.begin(), status.end());
  for (int k = 0; k < players; ++k) {
    RosterEntry entry{static_cast<uint8_t>(k % 2), static_cast<uint8_t>(k + 1), {}};
    std::strncpy(entry.name, PlayerName(number, k).c_str(), sizeof entry.name - 1);
    const auto* raw = reinterpret_cast<const uint8_t*>(&entry);
    bytes.insert(bytes.end(), raw, raw + sizeof entry);
  }
  return bytes;
}

std::vector<uint8_t> PlayerFoundFor(int index) {
  std::vector<uint8_t> bytes;
  AppendU16(bytes, ExtMagic);
  AppendU16(bytes, static_cast<uint16_t>(ExtMessageType::PlayerFound));
  bytes.push_back(static_cast<uint8_t>(index % 2));
  bytes.push_back(static_cast<uint8_t>(index + 1));
  bytes.resize(kPlayerFoundSize, 0);
  return bytes;
}

// Exact shares, shuffled by the seed: 10% silent, 5% slow, 5% losing their
// first request in the mixed scenario; everyone answers otherwise. The
// hostile ones are taken from those that answer at once.
std::vector<Behaviour> Behaviours(const Settings& settings, std::mt19937& random) {
  std::vector<Behaviour> behaviours(static_cast<size_t>(settings.servers), Behaviour::Prompt);
  size_t taken = 0;
  if (settings.scenario == "mixed") {
    const size_t silent = behaviours.size() / 10;
    const size_t slow = behaviours.size() / 20;
    std::fill_n(behaviours.begin(), silent, Behaviour::Silent);
    std::fill_n(behaviours.begin() + static_cast<long>(silent), slow, Behaviour::Slow);
    std::fill_n(behaviours.begin() + static_cast<long>(silent + slow), slow, Behaviour::LosesFirst);
    taken = silent + 2 * slow;
  }
  const size_t hostile = std::min(static_cast<size_t>(settings.hostile), behaviours.size() - taken);
  std::fill_n(behaviours.begin() + static_cast<long>(taken), hostile, Behaviour::Hostile);
  std::shuffle(behaviours.begin(), behaviours.end(), random);
  return behaviours;
}

bool RaiseFileLimit(size_t sockets) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(sockets) + 64;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

bool OpenSocket(Socket& socket) {
  socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (socket.fd < 0) return false;
  const int buffer = 1 << 20;
  setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const int on = 1;
  setsockopt(socket.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);  // every loopback address; see IsLoopback
  if (bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  socklen_t length = sizeof address;
  getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length);
  socket.port = ntohs(address.sin_port);
  return true;
}

bool IsLoopback(uint32_t address) { return (address >> 24) == 127; }

// A keyed hash of the source and the time slot: the farm's stand-in for
// the module's cookie.
uint64_t Mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

struct Farm {
  Settings settings;
  std::mt19937 random;
  std::array<uint64_t, 2> key{};
  std::vector<Server> servers;
  std::vector<Socket> sockets;
  uint32_t addresses = 1;  // servers per socket
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
  Clock::time_point start = Clock::now();
  long requests = 0;
  long replies = 0;
  long challenges = 0;
  long forgeries = 0;
};

uint32_t AddressOf(const Farm& farm, uint32_t server) {
  return kFirstAddress + server / static_cast<uint32_t>(farm.sockets.size());
}
uint32_t SocketOf(const Farm& farm, uint32_t server) {
  return server % static_cast<uint32_t>(farm.sockets.size());
}

uint64_t CookieFor(const Farm& farm, const sockaddr_in& source, uint64_t slot) {
  const uint64_t where = (static_cast<uint64_t>(ntohl(source.sin_addr.s_addr)) << 16) | ntohs(source.sin_port);
  return Mix(Mix(where ^ farm.key[0]) ^ slot ^ farm.key[1]);
}

uint64_t SlotNow(const Farm& farm) {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - farm.start).count()) /
         kCookieSlotMilliseconds;
}

void SendFrom(Farm& farm, uint32_t server, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
  sockaddr_in destination = to;
  iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &destination;
  message.msg_namelen = sizeof destination;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(AddressOf(farm, server));
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  if (sendmsg(farm.sockets[SocketOf(farm, server)].fd, &message, 0) == static_cast<ssize_t>(bytes.size())) {
    ++farm.replies;
  }
}

std::vector<uint8_t> ChallengeFor(uint64_t cookie, const uint8_t* nonce) {
  std::vector<uint8_t> bytes;
  AppendU16(bytes, ExtMagic);
  AppendU16(bytes, static_cast<uint16_t>(ExtMessageType::Challenge));
  for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(cookie >> shift));
  bytes.insert(bytes.end(), nonce, nonce + kNonceSize);
  return bytes;
}

// A request's proof trailer, when it has one.
struct Proof {
  bool present = false;
  uint64_t cookie = 0;
  const uint8_t* nonce = nullptr;
  size_t bodySize = 0;
};

Proof ProofOf(const uint8_t* request, size_t size) {
  Proof proof;
  proof.bodySize = size;
  if (size < kExtHeaderSize + kProofTrailerSize) return proof;
  const uint8_t* trailer = request + size - kProofTrailerSize;
  if (std::memcmp(trailer + ProofOffset::Magic, kProofMagic, kProofMagicSize) != 0) return proof;
  proof.present = true;
  for (int k = 7; k >= 0; --k) proof.cookie = (proof.cookie << 8) | trailer[ProofOffset::Cookie + k];
  proof.nonce = trailer + ProofOffset::Nonce;
  proof.bodySize = size - kProofTrailerSize;
  return proof;
}

// What the server would answer, or nothing: a status reply, a found player
// or silence, as the module itself does.
std::vector<uint8_t> AnswerTo(Server& server, uint32_t number, const uint8_t* request, size_t size,
                              bool echoed) {
  if (size < kExtHeaderSize || (request[0] | (request[1] << 8)) != ExtMagic) return {};
  const int type = request[2] | (request[3] << 8);
  if (type == static_cast<int>(ExtMessageType::StatusQuery)) {
    if (server.statusReply.empty()) server.statusReply = StatusReplyFor(number, server.players, false);
    const int players = echoed ? std::min(server.players, kMostEchoedPlayers) : server.players;
    return std::vector<uint8_t>(server.statusReply.begin(),
                                server.statusReply.begin() + kStatusReplyHeaderSize + kRosterEntrySize * players);
  }
  if (type != static_cast<int>(ExtMessageType::FindPlayer)) return {};
  const std::string name(reinterpret_cast<const char*>(request + 4),
                         strnlen(reinterpret_cast<const char*>(request + 4), size - 4));
  for (int k = 0; k < server.players; ++k) {
    if (PlayerName(number, k) == name) return PlayerFoundFor(k);
  }
  return {};
}

// A round of forgeries to "to": from every other server, an answer that
// predates the echo, one with a guessed echo and a Challenge.
void SprayForgeries(Farm& farm, uint32_t hostile, const sockaddr_in& to) {
  std::vector<uint8_t> answer = StatusReplyFor(0, 1, true);
  std::vector<uint8_t> echoed = answer;
  echoed.insert(echoed.end(), kProofMagic, kProofMagic + kProofMagicSize);
  echoed.resize(echoed.size() + kNonceSize);
  uint8_t nonce[kNonceSize];
  for (uint32_t server = 0; server < farm.servers.size(); ++server) {
    if (server == hostile) continue;
    const uint32_t guess = static_cast<uint32_t>(farm.random());
    std::memcpy(nonce, &guess, sizeof nonce);
    std::memcpy(echoed.data() + echoed.size() - kNonceSize, nonce, sizeof nonce);
    SendFrom(farm, server, to, answer);
    SendFrom(farm, server, to, echoed);
    SendFrom(farm, server, to, ChallengeFor(farm.random(), nonce));
    farm.forgeries += 3;
  }
}

// The random delays come from the generator that shuffled the behaviours, drawn in the order
// requests arrive. Both ends of the range count, so a spread reply may also draw 0 and leave at
// once.
int DelayMs(Farm& farm, const Server& server) {
  if (server.behaviour == Behaviour::Slow) return kSlowMs;
  if (farm.settings.scenario == "spread")
    return std::uniform_int_distribution<int>(0, kSpreadMs)(farm.random);
  return 0;
}

void Answer(Farm& farm, uint32_t number, const sockaddr_in& from, const uint8_t* request, size_t size) {
  Server& server = farm.servers[number];
  ++farm.requests;
  ++server.requests;
  if (server.behaviour == Behaviour::Silent) return;
  if (server.behaviour == Behaviour::LosesFirst && server.requests == 1) return;
  if (server.behaviour == Behaviour::Hostile) {
    farm.pending.push({Clock::now(), number, from, {}, kSprayRounds});
  }
  const Proof proof = farm.settings.validating ? ProofOf(request, size) : Proof{false, 0, nullptr, size};
  // Whatever the server sends back takes the same time to come: a
  // Challenge costs a round trip as an answer does.
  const int delay = DelayMs(farm, server);
  const auto reply = [&](std::vector<uint8_t> bytes) {
    if (delay == 0) {
      SendFrom(farm, number, from, bytes);
    } else {
      farm.pending.push({Clock::now() + std::chrono::milliseconds(delay), number, from, std::move(bytes), 0});
    }
  };
  std::vector<uint8_t> answer;
  if (proof.present) {
    const uint64_t slot = SlotNow(farm);
    const bool current = proof.cookie == CookieFor(farm, from, slot);
    const bool previous = slot > 0 && proof.cookie == CookieFor(farm, from, slot - 1);
    if (!current && !previous) {
      ++farm.challenges;
      reply(ChallengeFor(CookieFor(farm, from, slot), proof.nonce));
      return;
    }
    answer = AnswerTo(server, number, request, proof.bodySize, true);
    if (answer.empty()) return;
    answer.insert(answer.end(), kProofMagic, kProofMagic + kProofMagicSize);
    answer.insert(answer.end(), proof.nonce, proof.nonce + kNonceSize);
    if (previous) reply(ChallengeFor(CookieFor(farm, from, slot), proof.nonce));
  } else {
    answer = AnswerTo(server, number, request, size, false);
  }
  if (answer.empty()) return;
  reply(std::move(answer));
}

void ServeRequests(Farm& farm, uint32_t socketIndex) {
  const Socket& socket = farm.sockets[socketIndex];
  static std::vector<uint8_t> request(65536);
  for (;;) {
    sockaddr_in from{};
    iovec part{request.data(), request.size()};
    alignas(cmsghdr) uint8_t control[256];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = recvmsg(socket.fd, &message, 0);
    if (count < 0) return;
    uint32_t to = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        to = ntohl(info.ipi_addr.s_addr);
      }
    }
    // Only loopback, from loopback: nothing of the farm answers elsewhere.
    if (!IsLoopback(to) || !IsLoopback(ntohl(from.sin_addr.s_addr)) || to < kFirstAddress) continue;
    const uint64_t number = static_cast<uint64_t>(to - kFirstAddress) * farm.sockets.size() + socketIndex;
    if (number >= farm.servers.size()) continue;
    Answer(farm, static_cast<uint32_t>(number), from, request.data(), static_cast<size_t>(count));
  }
}

void SendDue(Farm& farm) {
  const Clock::time_point now = Clock::now();
  while (!farm.pending.empty() && farm.pending.top().due <= now) {
    Pending due = farm.pending.top();
    farm.pending.pop();
    if (!due.bytes.empty()) {
      SendFrom(farm, due.server, due.to, due.bytes);
      continue;
    }
    SprayForgeries(farm, due.server, due.to);
    if (--due.roundsLeft > 0) {
      due.due = now + std::chrono::milliseconds(kSprayIntervalMs);
      farm.pending.push(std::move(due));
    }
  }
}

int MillisecondsToNext(const Farm& farm) {
  if (farm.pending.empty()) return 100;
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(farm.pending.top().due - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left / 1000 + 1, 100));
}

std::string AddressText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool WriteList(const Farm& farm) {
  std::FILE* list = std::fopen(farm.settings.list.c_str(), "w");
  if (list == nullptr) return false;
  std::fprintf(list, "# korvane-farm: %d servers, scenario %s, seed %u, %s\n\n", farm.settings.servers,
               farm.settings.scenario.c_str(), farm.settings.seed,
               farm.settings.validating ? "validating" : "legacy");
  for (uint32_t server = 0; server < farm.servers.size(); ++server) {
    std::fprintf(list, "%s:%u  # %s\n", AddressText(AddressOf(farm, server)).c_str(),
                 farm.sockets[SocketOf(farm, server)].port, BehaviourName(farm.servers[server].behaviour));
  }
  return std::fclose(list) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Farm farm;
  if (!ParseSettings(argc, argv, &farm.settings)) {
    std::fprintf(stderr,
                 "usage: korvane-farm --servers N --scenario all|spread|mixed --seed S --list FILE "
                 "[--validation legacy|validating] [--hostile K] [--players P] [--lifetime SECONDS]\n");
    return 2;
  }
  const uint32_t servers = static_cast<uint32_t>(farm.settings.servers);
  const uint32_t sockets = (servers + kAddressesPerSocket - 1) / kAddressesPerSocket;
  if (!RaiseFileLimit(sockets)) {
    std::fprintf(stderr, "korvane-farm: cannot open %u sockets (RLIMIT_NOFILE)\n", sockets);
    return 1;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  farm.random.seed(farm.settings.seed);
  farm.key = {(static_cast<uint64_t>(std::random_device()()) << 32) | std::random_device()(),
              (static_cast<uint64_t>(std::random_device()()) << 32) | std::random_device()()};
  const std::vector<Behaviour> behaviours = Behaviours(farm.settings, farm.random);
  farm.servers.resize(behaviours.size());
  for (uint32_t index = 0; index < servers; ++index) {
    farm.servers[index].behaviour = behaviours[index];
    farm.servers[index].players =
        farm.settings.players > 0 ? farm.settings.players : 1 + static_cast<int>(index % 4);
  }
  const int poller = epoll_create1(0);
  farm.sockets.resize(sockets);
  for (uint32_t index = 0; index < sockets; ++index) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = index;
    if (!OpenSocket(farm.sockets[index]) || epoll_ctl(poller, EPOLL_CTL_ADD, farm.sockets[index].fd, &event) != 0) {
      std::fprintf(stderr, "korvane-farm: socket %u: %s\n", index, std::strerror(errno));
      return 1;
    }
  }
  if (!WriteList(farm)) {
    std::fprintf(stderr, "korvane-farm: cannot write %s\n", farm.settings.list.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(farm.settings.lifetimeSeconds);
  std::vector<epoll_event> events(512);
  while (stopping == 0 && Clock::now() < end) {
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), MillisecondsToNext(farm));
    for (int i = 0; i < ready; ++i) ServeRequests(farm, events[static_cast<size_t>(i)].data.u32);
    SendDue(farm);
  }
  std::fprintf(stderr, "korvane-farm: %ld requests, %ld replies, %ld challenges, %ld forgeries\n", farm.requests,
               farm.replies, farm.challenges, farm.forgeries);
  return 0;
}
