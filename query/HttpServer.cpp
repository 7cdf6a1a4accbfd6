#include "HttpServer.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "StopSignal.h"

#if defined(KORVANE_WEB_SECURITY)
#include <boost/beast/ssl.hpp>

#include "TlsContext.h"
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One open connection, as the server sees it when it must make room.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // Waiting for a request (nothing of the client's is being handled), and
  // since the time or before.
  virtual bool IdleSince(std::chrono::steady_clock::time_point time) const = 0;
  virtual void Drop() = 0;
};

struct HttpServer::Impl {
  HttpHandler handler;
  HttpLimits limits;
  HttpNotice notice;
  std::atomic<int> pending{0};
  std::atomic<bool> stopping{false};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer stopCheck{io};
  asio::steady_timer acceptPause{io};
  asio::thread_pool handlers;
  HttpAnswerObserver onAnswer;
  std::mutex tlsLock;
  std::shared_ptr<TlsContext> tls;  // of the connections accepted now
  // The open connections of each client address, oldest first, and their
  // number in all; touched only on the thread that runs io.
  std::map<std::string, std::list<std::pair<HttpConnection*, std::weak_ptr<HttpConnection>>>> byClient;
  int open = 0;

  Impl(HttpHandler h, HttpLimits l, HttpNotice n)
      : handler(std::move(h)),
        limits(l),
        notice(std::move(n)),
        handlers(static_cast<size_t>(std::max(l.handlerThreads, 1))) {}
  ~Impl() { handlers.join(); }

  void Accept();
  void CheckStop();
  bool MakeRoom(const std::string& client);
  size_t IdleOf(const std::string& client, std::chrono::steady_clock::time_point since, HttpConnection** oldest);
  void Register(const std::string& client, const std::shared_ptr<HttpConnection>& connection);
  void Unregister(const std::string& client, HttpConnection* connection);
  void Tell(const std::string& message, const std::string& client) const {
    if (notice) notice(message, client);
  }
};

namespace {

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;
using SteadyClock = std::chrono::steady_clock;

// A client's idle connections past its share are closed only once they
// have been idle this long: a burst of connections that each send their
// request at once is no attack.
constexpr std::chrono::milliseconds kIdleBeforeDropped{1000};

HttpResponse Plain(int status, const char* body) { return {status, "text/plain; charset=utf-8", body, {}}; }

// The address a client's connections are counted by: its IP address, an
// IPv4 client on an IPv6 socket by its IPv4 address.
std::string ClientKey(const tcp::socket& socket) {
  beast::error_code error;
  asio::ip::address address = socket.remote_endpoint(error).address();
  if (error) return "?";
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// What a request that could not be read whole is answered: one too large
// or malformed is answered before the line closes; a timeout or a closed
// connection is not (nullopt).
std::optional<HttpResponse> ReadRefusal(beast::error_code error) {
  if (error == http::error::header_limit) return Plain(431, "header too large\n");
  if (error == http::error::body_limit) return Plain(413, "no request body is taken\n");
  if (error.category() == http::make_error_code(http::error::bad_target).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return Plain(400, "bad request\n");
  }
  return std::nullopt;
}

std::optional<HttpResponse> MethodRefusal(const Request& request) {
  if (request.method() == http::verb::get || request.method() == http::verb::head) return std::nullopt;
  HttpResponse refused = Plain(405, "only GET and HEAD\n");
  refused.headers.push_back({"Allow", "GET, HEAD"});
  return refused;
}

// The fields of a request that a handler reads.
HttpRequest AskedOf(const Request& request, const std::string& client) {
  HttpRequest asked;
  const std::string target(request.target());
  const size_t question = target.find('?');
  asked.path = target.substr(0, question);
  if (question != std::string::npos) asked.query = target.substr(question + 1);
  asked.accept = std::string(request[http::field::accept]);
  asked.acceptEncoding = std::string(request[http::field::accept_encoding]);
  asked.scrapeTimeout = std::string(request["X-Prometheus-Scrape-Timeout-Seconds"]);
  asked.client = client;
  asked.authorization = std::string(request[http::field::authorization]);
  asked.head = request.method() == http::verb::head;
  return asked;
}

// One connection over Stream: beast::tcp_stream, or a stream layered on
// it (TLS). Everything it does runs on the thread of the server's io,
// except the handler, which answers through a reply that comes back there.
template <class Stream>
class Session : public HttpConnection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // tls: the context of a TLS stream, kept as long as the connection lasts.
  Session(Stream stream, HttpServer::Impl& server, std::string client, std::shared_ptr<TlsContext> tls = nullptr)
      : tls_(std::move(tls)), stream_(std::move(stream)), server_(server), client_(std::move(client)) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      WaitForRequest(true);
    } else {
#if defined(KORVANE_WEB_SECURITY)
      // The handshake is part of the first request's header time.
      waiting_ = true;
      idleSince_ = std::chrono::steady_clock::now();
      Lowest().expires_after(std::chrono::seconds(server_.limits.headerSeconds));
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (error) return self->Abandon();
                                self->ReadRequest(false);
                              });
#endif
    }
  }
  bool IdleSince(std::chrono::steady_clock::time_point time) const override {
    return waiting_ && !closed_ && idleSince_ <= time;
  }
  void Drop() override { Close(); }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // The first request's headers are due within the header time of the
  // connection's opening; a later one may wait the idle time for its
  // first byte, and then has the header time for the rest.
  void WaitForRequest(bool first) {
    waiting_ = true;
    idleSince_ = std::chrono::steady_clock::now();
    if (first) {
      Lowest().expires_after(std::chrono::seconds(server_.limits.headerSeconds));
      return ReadRequest(false);
    }
    if (buffer_.size() > 0) return ReadRequest(true);
    Lowest().expires_after(std::chrono::seconds(server_.limits.idleSeconds));
    stream_.async_read_some(buffer_.prepare(server_.limits.headerBytes),
                            [self = this->shared_from_this()](beast::error_code error, size_t count) {
                              if (error) return self->Close();
                              self->buffer_.commit(count);
                              self->ReadRequest(true);
                            });
  }

  void ReadRequest(bool startClock) {
    parser_.emplace();
    parser_->header_limit(server_.limits.headerBytes);
    parser_->body_limit(0);
    if (startClock) Lowest().expires_after(std::chrono::seconds(server_.limits.headerSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

  void OnRead(beast::error_code error) {
    waiting_ = false;
    if (error) {
      std::optional<HttpResponse> refusal = ReadRefusal(error);
      return refusal ? Answer(std::move(*refusal), false) : Close();
    }
    const Request& request = parser_->get();
    keepAlive_ = request.keep_alive() && ++served_ < server_.limits.requestsPerConnection;
    const std::string target(request.target());
    path_ = target.substr(0, target.find('?'));
    head_ = request.method() == http::verb::head;
    if (std::optional<HttpResponse> refusal = MethodRefusal(request)) {
      return Answer(std::move(*refusal), keepAlive_);
    }
    if (++server_.pending > server_.limits.pendingRequests) {
      --server_.pending;
      HttpResponse busy = Plain(503, "busy: too many requests at once\n");
      busy.headers.push_back({"Retry-After", "1"});
      return Answer(std::move(busy), false);
    }
    Hand(AskedOf(request, client_));
  }

  // The request to a handler thread; its answer, whenever and wherever it
  // comes, back to this connection's thread, once.
  void Hand(HttpRequest asked) {
    auto self = this->shared_from_this();
    auto replied = std::make_shared<std::atomic<bool>>(false);
    HttpReply reply = [self, replied](HttpResponse response) {
      if (replied->exchange(true)) return;
      asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->Answer(std::move(response), self->keepAlive_);
      });
    };
    asio::post(server_.handlers, [self, asked = std::move(asked), reply = std::move(reply)] {
      try {
        self->server_.handler(asked, reply);
      } catch (...) {
        reply(Plain(500, "internal error\n"));  // nothing leaves a handler thread
      }
      --self->server_.pending;
    });
  }

  void Answer(HttpResponse answer, bool keepAlive) {
    if (closed_) return;
    response_ = Response(static_cast<http::status>(answer.status), 11);
    response_.set(http::field::server, "korvane-query");
    response_.set(http::field::content_type, answer.contentType);
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    for (const auto& header : answer.headers) response_.set(header.first, header.second);
    response_.body() = std::move(answer.body);
    response_.keep_alive(keepAlive && !server_.stopping);
    response_.prepare_payload();
    // HEAD: the headers of the GET, Content-Length included, and no body.
    if (head_) response_.body().clear();
    if (server_.onAnswer) server_.onAnswer(path_, answer.status);
    Lowest().expires_after(std::chrono::seconds(server_.limits.requestSeconds));
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code error, size_t) {
                        if (error || !self->response_.keep_alive()) return self->Close();
                        self->WaitForRequest(false);
                      });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    server_.Unregister(client_, this);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      CloseSocket();
    } else {
#if defined(KORVANE_WEB_SECURITY)
      // close_notify first, waited for a moment at most.
      Lowest().expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->CloseSocket(); });
#endif
    }
  }

  // Closed without a word: a connection whose handshake failed.
  void Abandon() {
    if (closed_) return;
    closed_ = true;
    server_.Unregister(client_, this);
    CloseSocket();
  }

  void CloseSocket() {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().socket().close(ignored);
  }

  std::shared_ptr<TlsContext> tls_;
  Stream stream_;
  HttpServer::Impl& server_;
  const std::string client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  Response response_;
  bool keepAlive_ = false;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point idleSince_;
  bool closed_ = false;
  bool head_ = false;
  std::string path_;
  int served_ = 0;
};

// "HOST:PORT", "[V6]:PORT" or ":PORT".
bool SplitListen(const std::string& text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6) return false;
  unsigned long value = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  *host = text.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  return true;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      *out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = FromHex(text[i + 1]);
      const int low = FromHex(text[i + 2]);
      if (high < 0 || low < 0) return false;
      *out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      *out += text[i];
    }
  }
  return true;
}

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error) {
      // Out of descriptors, say: accepting again at once would only spin.
      if (!acceptor.is_open()) return;
      acceptPause.expires_after(std::chrono::milliseconds(100));
      acceptPause.async_wait([this](beast::error_code) {
        if (acceptor.is_open()) Accept();
      });
      return;
    }
    const std::string client = ClientKey(socket);
    if (!MakeRoom(client)) {
      beast::error_code ignored;
      socket.close(ignored);
      Tell("connection refused: every connection of the client is busy", client);
    } else {
      std::shared_ptr<TlsContext> current;
      {
        std::lock_guard<std::mutex> guard(tlsLock);
        current = tls;
      }
#if defined(KORVANE_WEB_SECURITY)
      if (current != nullptr) {
        // TLS writes an answer's header and body as records of their own:
        // sent at once, not held back for the client's delayed ACK.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        auto session = std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), current->context), *this,
                                                            client, current);
        Register(client, session);
        session->Start();
      } else
#endif
      {
        auto session =
            std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *this, client);
        Register(client, session);
        session->Start();
      }
    }
    if (acceptor.is_open()) Accept();
  });
}

// Room for one more connection of client. A client holds at most its
// share of the connections, busy or not. A client that holds more idle
// connections (ones that have not sent a whole request) than its share
// loses its oldest that has been idle a while; when every connection is
// taken, the client with the most idle ones loses its oldest. Only when
// every connection is busy with a request is the new one refused: one
// client's idle or slow connections never keep another out, and a burst
// of requests from one client all get in.
bool HttpServer::Impl::MakeRoom(const std::string& client) {
  const SteadyClock::time_point now = SteadyClock::now();
  const auto own = byClient.find(client);
  if (own != byClient.end() && own->second.size() >= static_cast<size_t>(limits.connectionsPerClient)) {
    // Its share of all: room only in place of one of its own idle ones.
    HttpConnection* oldest = nullptr;
    IdleOf(client, now, &oldest);
    if (oldest == nullptr) return false;
    oldest->Drop();
    Tell("connection closed: the client has too many connections open", client);
  }
  if (IdleOf(client, now, nullptr) >= static_cast<size_t>(limits.idlePerClient)) {
    HttpConnection* oldest = nullptr;
    IdleOf(client, now - kIdleBeforeDropped, &oldest);
    if (oldest != nullptr) {
      oldest->Drop();  // unregisters it
      Tell("connection closed: the client has too many idle connections", client);
    }
  }
  if (open < limits.connections) return true;
  std::string most;
  size_t held = 0;
  for (const auto& entry : byClient) {
    const size_t idle = IdleOf(entry.first, now, nullptr);
    if (idle > held) {
      held = idle;
      most = entry.first;
    }
  }
  HttpConnection* oldest = nullptr;
  if (held > 0) IdleOf(most, now, &oldest);
  if (oldest == nullptr) return false;
  oldest->Drop();
  Tell("connection closed: too many connections open", most);
  return true;
}

// The connections of client idle since before the time; oldest: the
// first of them.
size_t HttpServer::Impl::IdleOf(const std::string& client, SteadyClock::time_point since,
                                HttpConnection** oldest) {
  const auto found = byClient.find(client);
  if (found == byClient.end()) return 0;
  size_t idle = 0;
  for (const auto& entry : found->second) {
    const std::shared_ptr<HttpConnection> connection = entry.second.lock();
    if (!connection || !connection->IdleSince(since)) continue;
    if (oldest != nullptr) {
      *oldest = connection.get();
      return 1;
    }
    ++idle;
  }
  return idle;
}

void HttpServer::Impl::Register(const std::string& client, const std::shared_ptr<HttpConnection>& connection) {
  byClient[client].emplace_back(connection.get(), connection);
  ++open;
}

void HttpServer::Impl::Unregister(const std::string& client, HttpConnection* connection) {
  const auto found = byClient.find(client);
  if (found == byClient.end()) return;
  auto& list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == connection) {
      list.erase(it);
      --open;
      break;
    }
  }
  if (list.empty()) byClient.erase(found);
}

void HttpServer::Impl::CheckStop() {
  stopCheck.expires_after(std::chrono::milliseconds(50));
  stopCheck.async_wait([this](beast::error_code) {
    if (stopping || StopRequested()) {
      stopping = true;
      beast::error_code ignored;
      acceptor.close(ignored);
      io.stop();
      return;
    }
    CheckStop();
  });
}

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits, HttpNotice notice)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, std::move(notice))) {}

HttpServer::~HttpServer() = default;

namespace {

// Digits and dots only: what is meant as an IPv4 address and is never to
// be looked up as a name.
bool LooksNumeric(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host[0] == '-' || host[0] == '.') return false;
  for (char c : host) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

bool OpenAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack, beast::error_code& code) {
  acceptor.open(endpoint.protocol(), code);
  if (code) return false;
  // Every address of both families on one socket, whatever the system's
  // default for IPv6 sockets.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), code);
#if !defined(_WIN32)
  // On Windows the same option would let another program take the port.
  if (!code) acceptor.set_option(asio::socket_base::reuse_address(true), code);
#endif
  if (!code) acceptor.bind(endpoint, code);
  if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
  if (code) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

}  // namespace

bool HttpServer::Listen(const std::string& addressAndPort, std::string* error) {
  std::string host;
  uint16_t port = 0;
  if (!SplitListen(addressAndPort, &host, &port)) {
    *error = "\"" + addressAndPort + "\" is not ADDRESS:PORT (an IP address, [IPv6], a name or none, and a port)";
    return false;
  }
  beast::error_code code;
  tcp::acceptor& acceptor = impl_->acceptor;
  if (host.empty()) {
    // Every address: IPv6 and IPv4 together, or IPv4 where the system has
    // no IPv6.
    if (OpenAndListen(acceptor, tcp::endpoint(asio::ip::address_v6::any(), port), true, code)) return true;
    const beast::error_code v6 = code;
    if (OpenAndListen(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port), false, code)) return true;
    *error = "cannot listen on " + addressAndPort + ": " + (code ? code : v6).message();
    return false;
  }
  asio::ip::address address = asio::ip::make_address(host, code);
  if (code) {
    if (LooksNumeric(host) || !IsHostName(host)) {
      *error = "\"" + host + "\" is neither an IP address nor a host name to listen on";
      return false;
    }
    tcp::resolver resolver(impl_->io);
    const tcp::resolver::results_type found = resolver.resolve(host, std::to_string(port),
                                                               tcp::resolver::numeric_service, code);
    if (code || found.empty()) {
      *error = "\"" + host + "\" does not resolve to an address to listen on" +
               (code ? ": " + code.message() : std::string());
      return false;
    }
    // The first IPv4 address, else the first: the one a client given the
    // same name most likely tries.
    address = found.begin()->endpoint().address();
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v4()) {
        address = entry.endpoint().address();
        break;
      }
    }
  }
  const bool dualStack = address.is_v6() && address.to_v6().is_unspecified();
  if (!OpenAndListen(acceptor, tcp::endpoint(address, port), dualStack, code)) {
    *error = "cannot listen on " + addressAndPort + ": " + code.message();
    return false;
  }
  return true;
}

uint16_t HttpServer::Port() const {
  beast::error_code ignored;
  return impl_->acceptor.local_endpoint(ignored).port();
}

void HttpServer::Run() {
  impl_->Accept();
  impl_->CheckStop();
  impl_->io.run();
  impl_->handlers.join();
}

void HttpServer::Stop() { impl_->stopping = true; }

void HttpServer::UseTls(std::shared_ptr<TlsContext> tls) {
  std::lock_guard<std::mutex> guard(impl_->tlsLock);
  impl_->tls = std::move(tls);
}

void HttpServer::OnAnswer(HttpAnswerObserver observer) { impl_->onAnswer = std::move(observer); }

bool QueryParameter(const std::string& query, const std::string& name, std::string* value) {
  bool found = false;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    const size_t equals = part.find('=');
    std::string key;
    if (!PercentDecode(part.substr(0, equals), &key)) return false;
    if (key == name) {
      if (found || equals == std::string::npos) return false;
      if (!PercentDecode(part.substr(equals + 1), value)) return false;
      found = true;
    }
    start = end + 1;
  }
  return found;
}

HttpParsed ParseHttpRequest(const std::string& bytes, const HttpLimits& limits) {
  HttpParsed parsed;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(limits.headerBytes);
  parser.body_limit(0);
  parser.eager(true);
  beast::error_code error;
  size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const size_t taken = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), error);
    if (error == http::error::need_more) break;
    if (error) {
      std::optional<HttpResponse> refusal = ReadRefusal(error);
      parsed.complete = true;
      parsed.refused = true;
      parsed.refusal = refusal ? std::move(*refusal) : Plain(400, "bad request\n");
      return parsed;
    }
    if (taken == 0) break;
    used += taken;
  }
  if (!parser.is_done()) return parsed;
  parsed.complete = true;
  if (std::optional<HttpResponse> refusal = MethodRefusal(parser.get())) {
    parsed.refused = true;
    parsed.refusal = std::move(*refusal);
    return parsed;
  }
  parsed.request = AskedOf(parser.get(), "");
  return parsed;
}
