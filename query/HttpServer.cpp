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

struct HttpServer::Impl {
  HttpHandler handler;
  HttpLimits limits;
  std::atomic<int> connections{0};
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

  Impl(HttpHandler h, HttpLimits l)
      : handler(std::move(h)), limits(l), handlers(static_cast<size_t>(std::max(l.handlerThreads, 1))) {}
  ~Impl() { handlers.join(); }

  void Accept();
  void CheckStop();
};

namespace {

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// One connection, plain (beast::tcp_stream) or TLS (an ssl_stream over it).
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // tls: the context of a TLS connection, kept as long as it lasts.
  Session(tcp::socket socket, HttpServer::Impl& server, std::shared_ptr<TlsContext> tls = nullptr)
      : tls_(std::move(tls)), stream_(MakeStream(std::move(socket), tls_.get())), server_(server) {}
  ~Session() { --server_.connections; }

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
#if defined(KORVANE_WEB_SECURITY)
      // The handshake has the time of a request.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(server_.limits.requestSeconds));
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code error) {
        if (error) return self->CloseSocket();
        self->Read();
      });
#endif
    }
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(server_.limits.headerBytes);
    parser_->body_limit(0);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(server_.limits.requestSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
  }

 private:
  void OnRead(beast::error_code error) {
    if (error) {
      // A request too large or malformed is answered before the line
      // closes; a timeout or a closed connection is not.
      if (error == http::error::header_limit)
        return Answer({431, "text/plain; charset=utf-8", "header too large\n", {}}, false);
      if (error == http::error::body_limit)
        return Answer({413, "text/plain; charset=utf-8", "no request body is taken\n", {}}, false);
      if (error.category() == http::make_error_code(http::error::bad_target).category() &&
          error != http::error::end_of_stream && error != http::error::partial_message) {
        return Answer({400, "text/plain; charset=utf-8", "bad request\n", {}}, false);
      }
      return Close();
    }
    const Request& request = parser_->get();
    keepAlive_ = request.keep_alive() && ++served_ < server_.limits.requestsPerConnection;
    HttpRequest asked;
    const std::string target(request.target());
    const size_t question = target.find('?');
    asked.path = target.substr(0, question);
    path_ = asked.path;
    head_ = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head_) {
      return Answer({405, "text/plain; charset=utf-8", "only GET and HEAD\n", {{"Allow", "GET, HEAD"}}},
                    keepAlive_);
    }
    if (question != std::string::npos) asked.query = target.substr(question + 1);
    asked.accept = std::string(request[http::field::accept]);
    asked.authorization = std::string(request[http::field::authorization]);
    asked.head = head_;
    if (++server_.pending > server_.limits.pendingRequests) {
      --server_.pending;
      return Answer(
          {503, "text/plain; charset=utf-8", "busy: too many requests at once\n", {{"Retry-After", "1"}}},
          false);
    }
    asio::post(server_.handlers, [self = this->shared_from_this(), asked = std::move(asked)] {
      HttpResponse response;
      try {
        response = self->server_.handler(asked);
      } catch (const std::exception&) {
        response = {500, "text/plain; charset=utf-8", "internal error\n", {}};
      }
      --self->server_.pending;
      asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->Answer(std::move(response), self->keepAlive_);
      });
    });
  }

  void Answer(HttpResponse answer, bool keepAlive) {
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
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(server_.limits.requestSeconds));
    http::async_write(stream_, response_, [self = this->shared_from_this()](beast::error_code error, size_t) {
      if (error || !self->response_.keep_alive()) return self->Close();
      self->Read();
    });
  }

  void Close() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      CloseSocket();
    } else {
#if defined(KORVANE_WEB_SECURITY)
      // close_notify first, waited for a moment at most.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->CloseSocket(); });
#endif
    }
  }

  void CloseSocket() {
    beast::error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  static Stream MakeStream(tcp::socket socket, [[maybe_unused]] TlsContext* tls) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return Stream(std::move(socket));
    } else {
#if defined(KORVANE_WEB_SECURITY)
      return Stream(std::move(socket), tls->context);
#endif
    }
  }

  std::shared_ptr<TlsContext> tls_;
  Stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  Response response_;
  bool keepAlive_ = false;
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
    if (connections.load() >= limits.connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      ++connections;
      std::shared_ptr<TlsContext> current;
      {
        std::lock_guard<std::mutex> guard(tlsLock);
        current = tls;
      }
#if defined(KORVANE_WEB_SECURITY)
      if (current != nullptr) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), *this, std::move(current))
            ->Start();
      } else
#endif
        std::make_shared<Session<beast::tcp_stream>>(std::move(socket), *this)->Start();
    }
    if (acceptor.is_open()) Accept();
  });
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

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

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
