// korvane-farm: many fake Korvane servers in one process, one UDP socket
// each on 127.0.0.1, answering status queries and player lookups in the
// extension protocol's wire format. Seeded shares of them stay silent,
// answer late or lose their first request, and answers can be spread over
// a delay, so that korvane-query can be measured against a server list.
//
//   korvane-farm --servers N --scenario all|spread|mixed --seed S --list FILE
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

// Silent never answers, Slow answers after kSlowMs, and LosesFirst ignores the first datagram it
// receives. Only the mixed scenario hands out anything but Prompt.
enum class Behaviour { Prompt, Silent, Slow, LosesFirst };

const char* BehaviourName(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::Silent:
      return "silent";
    case Behaviour::Slow:
      return "slow";
    case Behaviour::LosesFirst:
      return "loses-first";
    default:
      return "prompt";
  }
}

constexpr int kSlowMs = 1500;
constexpr int kSpreadMs = 200;

// A server's position in Farm::servers is its identity, used as the epoll tag and in PendingReply.
// Its status reply is built once, at start.
struct Server {
  int fd = -1;
  uint16_t port = 0;
  Behaviour behaviour = Behaviour::Prompt;
  int requests = 0;
  std::vector<uint8_t> statusReply;
  std::vector<std::string> players;
};

struct PendingReply {
  Clock::time_point due;
  uint32_t server;
  sockaddr_in to;
  std::vector<uint8_t> bytes;
  // Used through std::greater, which makes the priority queue deliver the earliest due time first
  // rather than the latest.
  bool operator>(const PendingReply& other) const { return due > other.due; }
};

struct Settings {
  int servers = 1000;
  std::string scenario = "all";
  unsigned seed = 1;
  std::string list = "farm-list.txt";
  int lifetimeSeconds = 120;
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
    } else {
      return false;
    }
  }
  // Options come in pairs after the program name, so argc must be odd; this catches a last key
  // without a value, which the loop skips. atoi turns a non-number into 0, which the server count
  // check refuses.
  return (argc % 2) == 1 && settings->servers > 0 &&
         (settings->scenario == "all" || settings->scenario == "spread" || settings->scenario == "mixed");
}

// Low byte first: 0x1234 is appended as 34 12. AnswerTo reads the header in the same order.
void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// 72 + 18 * n bytes: header, option word, status record, roster.
std::vector<uint8_t> StatusReplyFor(uint32_t number, const std::vector<std::string>& players) {
  std::vector<uint8_t> bytes;
  AppendU16(bytes, ExtMagic);
  AppendU16(bytes, static_cast<uint16_t>(ExtMessageType::StatusQuery));
  const uint32_t optionWord = 0x28;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(optionWord >> shift));
  std::vector<uint8_t> status(kStatusRecordSize, 0);
  std::snprintf(reinterpret_cast<char*>(status.data()), kStatusTextSize, "farm %u", number);
  std::snprintf(reinterpret_cast<char*>(status.data() + 18), kStatusTextSize, "dunes");
  status[48] = 0x04;
  status[50] = 0x01;
  bytes.insert(bytes.end(), status.begin(), status.end());
  for (size_t k = 0; k < players.size(); ++k) {
    RosterEntry entry{static_cast<uint8_t>(k % 2), static_cast<uint8_t>(k + 1), {}};
    // The entry starts zeroed and the copy leaves out the last byte, so the name stays terminated
    // even when cut. The struct is then sent as it lies in memory, so its layout is the wire
    // layout.
    std::strncpy(entry.name, players[k].c_str(), sizeof entry.name - 1);
    const auto* raw = reinterpret_cast<const uint8_t*>(&entry);
    bytes.insert(bytes.end(), raw, raw + sizeof entry);
  }
  return bytes;
}

// Repeats the two numbers StatusReplyFor gives the same player in the roster, so that both answers
// agree: index 2 yields 0 and 3. The rest is padded with zeros to the fixed size.
std::vector<uint8_t> PlayerFoundFor(size_t index) {
  std::vector<uint8_t> bytes;
  AppendU16(bytes, ExtMagic);
  AppendU16(bytes, static_cast<uint16_t>(ExtMessageType::PlayerFound));
  bytes.push_back(static_cast<uint8_t>(index % 2));
  bytes.push_back(static_cast<uint8_t>(index + 1));
  bytes.resize(kPlayerFoundSize, 0);
  return bytes;
}

// Exact shares, shuffled by the seed: 10% silent, 5% slow, 5% losing their
// first request in the mixed scenario; everyone answers otherwise.
std::vector<Behaviour> Behaviours(const Settings& settings, std::mt19937& random) {
  std::vector<Behaviour> behaviours(static_cast<size_t>(settings.servers), Behaviour::Prompt);
  if (settings.scenario == "mixed") {
    // Whole-number division rounds the shares down: 1000 servers give 100 silent, 50 slow and 50
    // losing their first request, while 15 give one silent and none of the others. The three
    // groups lie side by side until the shuffle spreads them.
    const size_t silent = behaviours.size() / 10;
    const size_t slow = behaviours.size() / 20;
    std::fill_n(behaviours.begin(), silent, Behaviour::Silent);
    std::fill_n(behaviours.begin() + static_cast<long>(silent), slow, Behaviour::Slow);
    std::fill_n(behaviours.begin() + static_cast<long>(silent + slow), slow, Behaviour::LosesFirst);
    std::shuffle(behaviours.begin(), behaviours.end(), random);
  }
  return behaviours;
}

// Each server holds one descriptor, and 64 more are set aside for whatever else the process opens.
// Only the soft limit is raised, at most to the hard one: 1000 servers need 1064, and a hard limit
// below that returns false.
bool RaiseFileLimit(int servers) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(servers) + 64;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

bool OpenServer(Server& server) {
  // Non-blocking, because ServeRequests reads until recvfrom fails; a blocking socket would hold
  // up the whole farm there.
  server.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (server.fd < 0) return false;
  const int buffer = 1 << 18;
  setsockopt(server.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(server.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname then
  // reads back for the list.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  socklen_t length = sizeof address;
  getsockname(server.fd, reinterpret_cast<sockaddr*>(&address), &length);
  server.port = ntohs(address.sin_port);
  return true;
}

struct Farm {
  Settings settings;
  std::mt19937 random;
  std::vector<Server> servers;
  std::priority_queue<PendingReply, std::vector<PendingReply>, std::greater<PendingReply>> pending;
  long requests = 0;
  long replies = 0;
};

// The random delays come from the generator that shuffled the behaviours, drawn in the order
// requests arrive. Both ends of the range count, so a spread reply may also draw 0 and leave at
// once.
int DelayMs(Farm& farm, const Server& server) {
  if (server.behaviour == Behaviour::Slow) return kSlowMs;
  if (farm.settings.scenario == "spread")
    return std::uniform_int_distribution<int>(0, kSpreadMs)(farm.random);
  return 0;
}

void SendReply(Farm& farm, uint32_t index, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
  // Sent from the server's own socket, so that the reply comes from the port the client asked.
  if (sendto(farm.servers[index].fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) == static_cast<ssize_t>(bytes.size())) {
    ++farm.replies;
  }
}

// What the server would answer, or nothing: a status reply, a found player
// or silence, as the module itself does.
std::vector<uint8_t> AnswerTo(const Server& server, const uint8_t* request, size_t size) {
  if (size < kExtHeaderSize || (request[0] | (request[1] << 8)) != ExtMagic) return {};
  const int type = request[2] | (request[3] << 8);
  if (type == static_cast<int>(ExtMessageType::StatusQuery)) return server.statusReply;
  if (type != static_cast<int>(ExtMessageType::FindPlayer)) return {};
  // The name need not be terminated, so strnlen stops at the end of the datagram. "P5-1" sent to
  // server 5 matches its second player and gives PlayerFoundFor(1).
  const std::string name(reinterpret_cast<const char*>(request + 4),
                         strnlen(reinterpret_cast<const char*>(request + 4), size - 4));
  for (size_t k = 0; k < server.players.size(); ++k) {
    if (server.players[k] == name) return PlayerFoundFor(k);
  }
  return {};
}

void ServeRequests(Farm& farm, uint32_t index) {
  Server& server = farm.servers[index];
  for (;;) {
    uint8_t request[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count =
        recvfrom(server.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) return;
    ++farm.requests;
    ++server.requests;
    if (server.behaviour == Behaviour::Silent) continue;
    // The counter was raised just above, so 1 means this very request; it still counts in the
    // totals.
    if (server.behaviour == Behaviour::LosesFirst && server.requests == 1) continue;
    std::vector<uint8_t> answer = AnswerTo(server, request, static_cast<size_t>(count));
    if (answer.empty()) continue;
    const int delay = DelayMs(farm, server);
    if (delay == 0) {
      SendReply(farm, index, from, answer);
    } else {
      farm.pending.push({Clock::now() + std::chrono::milliseconds(delay), index, from, std::move(answer)});
    }
  }
}

void SendDueReplies(Farm& farm) {
  // Read once, so replies falling due during the loop wait for the next round and cannot keep it
  // going.
  const Clock::time_point now = Clock::now();
  while (!farm.pending.empty() && farm.pending.top().due <= now) {
    SendReply(farm, farm.pending.top().server, farm.pending.top().to, farm.pending.top().bytes);
    farm.pending.pop();
  }
}

// Timeout for epoll_wait, from 0 to 100 ms. The cap makes the main loop look at the stop flag and
// the lifetime even when nothing happens. Part milliseconds are rounded up, so that it does not
// wake early and spin: 2500 microseconds left gives 3, 250 ms left gives 100.
int MillisecondsToNextReply(const Farm& farm) {
  if (farm.pending.empty()) return 100;
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(farm.pending.top().due - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left / 1000 + 1, 100));
}

bool WriteList(const Farm& farm) {
  std::FILE* list = std::fopen(farm.settings.list.c_str(), "w");
  if (list == nullptr) return false;
  std::fprintf(list, "# korvane-farm: %d servers, scenario %s, seed %u\n\n", farm.settings.servers,
               farm.settings.scenario.c_str(), farm.settings.seed);
  for (const Server& server : farm.servers) {
    std::fprintf(list, "127.0.0.1:%u  # %s\n", server.port, BehaviourName(server.behaviour));
  }
  return std::fclose(list) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Farm farm;
  if (!ParseSettings(argc, argv, &farm.settings)) {
    std::fprintf(stderr,
                 "usage: korvane-farm --servers N --scenario all|spread|mixed --seed S --list FILE\n");
    return 2;
  }
  if (!RaiseFileLimit(farm.settings.servers)) {
    std::fprintf(stderr, "korvane-farm: cannot open %d sockets (RLIMIT_NOFILE)\n", farm.settings.servers);
    return 1;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  // Seeded before Behaviours draws from it; the same seed, scenario and server count then give the
  // same behaviours.
  farm.random.seed(farm.settings.seed);
  const std::vector<Behaviour> behaviours = Behaviours(farm.settings, farm.random);
  const int poller = epoll_create1(0);
  farm.servers.resize(behaviours.size());
  for (uint32_t index = 0; index < farm.servers.size(); ++index) {
    Server& server = farm.servers[index];
    server.behaviour = behaviours[index];
    // One to four players by index: server 6 gets P6-0, P6-1 and P6-2, and a status reply of 72 +
    // 54 = 126 bytes.
    const int players = 1 + static_cast<int>(index % 4);
    for (int k = 0; k < players; ++k)
      server.players.push_back("P" + std::to_string(index) + "-" + std::to_string(k));
    server.statusReply = StatusReplyFor(index, server.players);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = index;
    if (!OpenServer(server) || epoll_ctl(poller, EPOLL_CTL_ADD, server.fd, &event) != 0) {
      std::fprintf(stderr, "korvane-farm: server %u: %s\n", index, std::strerror(errno));
      return 1;
    }
  }
  if (!WriteList(farm)) {
    std::fprintf(stderr, "korvane-farm: cannot write %s\n", farm.settings.list.c_str());
    return 1;
  }
  // Printed after the sockets are bound and the list is written, so a waiting script may start
  // right away. The flush matters when stdout is a pipe, which is fully buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(farm.settings.lifetimeSeconds);
  std::vector<epoll_event> events(512);
  while (stopping == 0 && Clock::now() < end) {
    // Without EPOLLET a socket with unread datagrams is reported again, so more than 512 ready
    // servers are served over several rounds. When a signal interrupts the call it returns -1, the
    // loop below handles nothing, and the stop flag is checked next.
    const int ready =
        epoll_wait(poller, events.data(), static_cast<int>(events.size()), MillisecondsToNextReply(farm));
    for (int i = 0; i < ready; ++i) ServeRequests(farm, events[static_cast<size_t>(i)].data.u32);
    SendDueReplies(farm);
  }
  std::fprintf(stderr, "korvane-farm: %ld requests, %ld replies\n", farm.requests, farm.replies);
  return 0;
}
