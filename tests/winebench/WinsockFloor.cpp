// korvane_winsock_floor: the least Winsock work that asking every server
// of a korvane-farm list takes, for comparison with korvane-query.exe in
// the same run (korvane-query-bench --floor). Each server is asked from a
// socket of its own (opened, made non-blocking, closed when it is done), a
// Challenge is answered by the repeat with its cookie, a server silent for
// the timeout is asked again from a new socket, and WSAPoll waits on the
// open sockets; nothing is parsed beyond the message type, nothing is
// reported but the count and the time.
//
//   korvane_winsock_floor LIST [WINDOW [TIMEOUT_MS [TRIES]]]
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/ExtPacket.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
  sockaddr_in address{};
  SOCKET socket = INVALID_SOCKET;
  int tries = 0;
  Clock::time_point due;
  bool done = false;
  bool answered = false;
};

std::vector<Server> ReadList(const char* path) {
  std::vector<Server> servers;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return servers;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned a, b, c, d, port;
    if (std::sscanf(line, "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port) != 5) continue;
    Server server;
    server.address.sin_family = AF_INET;
    server.address.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    server.address.sin_port = htons(static_cast<u_short>(port));
    servers.push_back(server);
  }
  std::fclose(file);
  return servers;
}

// A status query with the proof trailer: the cookie given, the server's
// index as the nonce.
int Request(uint8_t* out, const uint8_t* cookie, uint32_t nonce) {
  const uint8_t header[] = {0x3A, 0xF1, static_cast<uint8_t>(ExtMessageType::StatusQuery), 0};
  std::memcpy(out, header, sizeof header);
  std::memcpy(out + 4, kProofMagic, kProofMagicSize);
  std::memcpy(out + 4 + kProofMagicSize, cookie, kCookieSize);
  std::memcpy(out + 4 + kProofMagicSize + kCookieSize, &nonce, sizeof nonce);
  return 4 + static_cast<int>(kProofTrailerSize);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: korvane_winsock_floor LIST [WINDOW [TIMEOUT_MS [TRIES]]]\n");
    return 2;
  }
  std::vector<Server> servers = ReadList(argv[1]);
  const size_t window = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1500;
  const auto timeout = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 1000);
  const int tries = argc > 4 ? std::atoi(argv[4]) : 3;
  WSADATA data;
  if (servers.empty() || WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const uint8_t zeros[kCookieSize] = {};
  uint8_t datagram[65536];
  std::vector<uint32_t> active;
  std::vector<WSAPOLLFD> polled;
  size_t next = 0;
  size_t answered = 0;
  const auto ask = [&](uint32_t index) {
    Server& server = servers[index];
    if (server.socket != INVALID_SOCKET) closesocket(server.socket);
    server.socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    u_long nonBlocking = 1;
    ioctlsocket(server.socket, FIONBIO, &nonBlocking);
    const int size = Request(datagram, zeros, index);
    sendto(server.socket, reinterpret_cast<const char*>(datagram), size, 0,
           reinterpret_cast<const sockaddr*>(&server.address), sizeof server.address);
    ++server.tries;
    server.due = Clock::now() + timeout;
  };
  const auto finish = [&](size_t at) {
    Server& server = servers[active[at]];
    closesocket(server.socket);
    server.socket = INVALID_SOCKET;
    server.done = true;
    active[at] = active.back();
    active.pop_back();
  };
  const Clock::time_point start = Clock::now();
  while (next < servers.size() || !active.empty()) {
    for (int sent = 0; sent < 32 && next < servers.size() && active.size() < window; ++sent) {
      active.push_back(static_cast<uint32_t>(next));
      ask(static_cast<uint32_t>(next++));
    }
    polled.clear();
    for (const uint32_t index : active) polled.push_back({servers[index].socket, POLLRDNORM, 0});
    const bool more = next < servers.size() && active.size() < window;
    if (!polled.empty()) WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), more ? 0 : 10);
    const Clock::time_point now = Clock::now();
    for (size_t at = polled.size(); at-- > 0;) {
      Server& server = servers[active[at]];
      if (polled[at].revents != 0) {
        sockaddr_in from{};
        int length = sizeof from;
        const int count = recvfrom(server.socket, reinterpret_cast<char*>(datagram), sizeof datagram, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (count == static_cast<int>(kChallengeSize) && datagram[2] == static_cast<uint8_t>(ExtMessageType::Challenge)) {
          uint8_t cookie[kCookieSize];
          std::memcpy(cookie, datagram + 4, kCookieSize);
          const int size = Request(datagram, cookie, active[at]);
          sendto(server.socket, reinterpret_cast<const char*>(datagram), size, 0,
                 reinterpret_cast<const sockaddr*>(&server.address), sizeof server.address);
          continue;
        }
        if (count > 4 && datagram[2] == static_cast<uint8_t>(ExtMessageType::StatusQuery)) {
          server.answered = true;
          ++answered;
          finish(at);
          continue;
        }
      }
      if (now >= server.due) {
        if (server.tries < tries) {
          ask(active[at]);
        } else {
          finish(at);
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("floor: %zu servers, %zu answered, %.2f s\n", servers.size(), answered, seconds);
  return 0;
}
