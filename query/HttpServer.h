// A small HTTP/1.1 server for the exporter, on Boost.Beast: GET and HEAD
// only, no request bodies, plain or TLS (Linux), bounded in every way a client could stretch it
// (connections, header size, time per request, requests waiting for a
// handler). Handlers run on a few threads of their own, so that a slow one
// never holds up the reading and writing of the others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string path;    // before '?', as sent
  std::string query;   // after '?', as sent, without it
  std::string accept;  // the Accept header
  std::string authorization;  // the Authorization header
  bool head = false;          // HEAD: the answer's body is not sent
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the standard ones
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Told of each answer sent: the request's path (empty when the request
// could not be read) and the status.
using HttpAnswerObserver = std::function<void(const std::string& path, int status)>;

struct TlsContext;  // TlsContext.h

struct HttpLimits {
  int handlerThreads = 4;
  int pendingRequests = 32;  // handled or waiting for a handler at once; more get 503 at once
  int connections = 64;      // open at once; more are closed as they come
  int requestSeconds = 10;   // to read a request, or to write a response
  unsigned headerBytes = 8192;
  int requestsPerConnection = 100;
};

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpLimits limits = {});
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
  // running then are finished.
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

// The value of one parameter of a query string, percent-decoded; false
// when it is missing, given twice or badly encoded.
bool QueryParameter(const std::string& query, const std::string& name, std::string* value);
