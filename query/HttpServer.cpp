#include "HttpServer.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "StopSignal.h"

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

  Impl(HttpHandler h, HttpLimits l)
      : handler(std::move(h)), limits(l), handlers(static_cast<size_t>(std::max(l.handlerThreads, 1))) {}
  ~Impl() { handlers.join(); }

  void Accept();
  void CheckStop();
};

namespace {

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {}
  ~Session() { --server_.connections; }

  void Read() {
    parser_.emplace();
    parser_->header_limit(server_.limits.headerBytes);
    parser_->body_limit(0);
    stream_.expires_after(std::chrono::seconds(server_.limits.requestSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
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
    if (request.method() != http::verb::get) {
      return Answer({405, "text/plain; charset=utf-8", "only GET\n", {{"Allow", "GET"}}}, keepAlive_);
    }
    HttpRequest asked;
    const std::string target(request.target());
    const size_t question = target.find('?');
    asked.path = target.substr(0, question);
    if (question != std::string::npos) asked.query = target.substr(question + 1);
    asked.accept = std::string(request[http::field::accept]);
    asked.acceptEncoding = std::string(request[http::field::accept_encoding]);
    if (++server_.pending > server_.limits.pendingRequests) {
      --server_.pending;
      return Answer(
          {503, "text/plain; charset=utf-8", "busy: too many requests at once\n", {{"Retry-After", "1"}}},
          false);
    }
    asio::post(server_.handlers, [self = shared_from_this(), asked = std::move(asked)] {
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
    stream_.expires_after(std::chrono::seconds(server_.limits.requestSeconds));
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code error, size_t) {
      if (error || !self->response_.keep_alive()) return self->Close();
      self->Read();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  Response response_;
  bool keepAlive_ = false;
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
  if (host->empty()) *host = "0.0.0.0";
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
      std::make_shared<Session>(std::move(socket), *this)->Read();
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

bool HttpServer::Listen(const std::string& addressAndPort, std::string* error) {
  std::string host;
  uint16_t port = 0;
  if (!SplitListen(addressAndPort, &host, &port)) {
    *error = "\"" + addressAndPort + "\" is not ADDRESS:PORT (an IP address, [IPv6] or none, and a port)";
    return false;
  }
  beast::error_code code;
  const asio::ip::address address = asio::ip::make_address(host, code);
  if (code) {
    *error = "\"" + host + "\" is not an IP address to listen on";
    return false;
  }
  const tcp::endpoint endpoint(address, port);
  impl_->acceptor.open(endpoint.protocol(), code);
#if !defined(_WIN32)
  // On Windows the same option would let another program take the port.
  if (!code) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), code);
#endif
  if (!code) impl_->acceptor.bind(endpoint, code);
  if (!code) impl_->acceptor.listen(asio::socket_base::max_listen_connections, code);
  if (code) {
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
