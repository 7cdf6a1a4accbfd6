// A small HTTP/1.1 server for the exporter, on Boost.Beast: GET and HEAD
// only, no request bodies, plain or TLS (Linux), bounded in every way a client could stretch it
// (idle connections per client address, connections in all, time to send the headers,
// header size, time per answer, requests waiting for a handler).
//
// A handler answers through the reply it is given, at once or later from
// any thread: a request that waits for a server (a probe, a survey of the
// list) holds no thread of the server's while it waits, so that nothing
// else waits behind it. Handlers run on a few threads of their own, so
// that building a large answer never holds up the reading and writing of
// the others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string path;           // before '?', as sent
  std::string query;          // after '?', as sent, without it
  std::string accept;         // the Accept header
  std::string acceptEncoding;  // the Accept-Encoding header
  std::string scrapeTimeout;  // X-Prometheus-Scrape-Timeout-Seconds, as sent
  std::string client;         // the client's address, for the log
  std::string authorization;  // the Authorization header
  bool head = false;          // HEAD: the answer's body is not sent
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the standard ones
};

// Called once with the answer to the request, from any thread.
using HttpReply = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(const HttpRequest&, HttpReply)>;
// Told of each answer sent, on the server's thread: the request's path
// (empty when the request could not be read) and the status.
using HttpAnswerObserver = std::function<void(const std::string& path, int status)>;

struct TlsContext;  // TlsContext.h

struct HttpLimits {
  int handlerThreads = 4;
  int pendingRequests = 256;        // handed to the handlers and not yet handled; more get 503 at once
  int connections = 512;            // open at once, from every client
  int connectionsPerClient = 256;   // open at once from one client address, busy or idle
  int idlePerClient = 16;           // idle (no whole request yet) from one client address, past which its
                                    // oldest idle one is closed
  int headerSeconds = 5;            // from a connection's first byte (or its opening) to its headers' end
  int idleSeconds = 30;             // between the requests of a connection
  int requestSeconds = 10;          // to write a response
  unsigned headerBytes = 8192;
  int requestsPerConnection = 100;
};

// What the server tells the log (may be empty): a line of words and its
// fields, for the connections it closes to make room.
using HttpNotice = std::function<void(const std::string& message, const std::string& client)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpLimits limits = {}, HttpNotice notice = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // ADDRESS:PORT with an IPv4 address, [IPv6], a name (the first of its
  // addresses, IPv4 first, as "localhost") or nothing for every address of
  // both IPv6 and IPv4 (":9750"; IPv4 alone where there is no IPv6). False,
  // with the reason, when it cannot listen there.
  bool Listen(const std::string& addressAndPort, std::string* error);
  uint16_t Port() const;

  // Serves until Stop() or StopRequested() (StopSignal.h); the handlers
  // running then are finished. Replies that come later go nowhere.
  void Run();
  void Stop();

  // Connections accepted from now on use TLS with this context; null:
  // plain HTTP. Any thread, any time (a reload).
  void UseTls(std::shared_ptr<TlsContext> tls);
  // Before Run.
  void OnAnswer(HttpAnswerObserver observer);

  struct Impl;  // the server's sockets and threads (HttpServer.cpp)

 private:
  std::unique_ptr<Impl> impl_;
};

// A request's bytes read as a connection reads them: the request a
// handler would be given, or the refusal sent instead (for tests and
// fuzzing; a connection reads the same, as its bytes come).
struct HttpParsed {
  bool complete = false;  // a whole request, or bytes refused; else more bytes are needed
  bool refused = false;
  HttpResponse refusal;
  HttpRequest request;  // complete and not refused
};
HttpParsed ParseHttpRequest(const std::string& bytes, const HttpLimits& limits = {});

// The value of one parameter of a query string, percent-decoded; false
// when it is missing, given twice or badly encoded.
bool QueryParameter(const std::string& query, const std::string& name, std::string* value);
