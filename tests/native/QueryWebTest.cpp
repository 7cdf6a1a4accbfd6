// The exporter as a monitoring team runs it among other exporters: its web
// configuration (TLS, basic authentication), its listen addresses, HEAD and
// the health paths, its own metrics, and SIGHUP. Certificates are made by
// the test with openssl, bcrypt hashes with the system's crypt; a real
// Prometheus scrapes the exporter over TLS with a password. Everything
// runs on the loopback address, on ports the system gives.
#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BasicAuth.h"
#include "HttpServer.h"
#include "Metrics.h"
#include "SelfMetrics.h"
#include "TlsContext.h"
#include "WebConfig.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, because the stream iterator is at its end
// at once. Callers lean on that: a child's error output may be asked for at any moment, and a
// missing document then shows up as zero blocks found.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Polls every 50 ms, asking the condition before looking at the clock, so it runs at least once
// and is asked again after the last sleep. The deadline is only looked at between calls: a
// condition that blocks, such as a fetch, can push the wait past it. After the first true it is
// not called again, which matters for conditions with side effects such as waitpid.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds most) {
  const Steady::time_point end = Steady::now() + most;
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A folder of the test's own, removed with it.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen letters over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/korvane-web-XXXXXX";
    path_ = mkdtemp(name);
  }
  // The object owns the directory, so helpers take it by reference; a copy would remove the
  // directory when it went. Tests declare the folder ahead of the servers and children that use
  // its files, so that it is destroyed after them.
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream is flushed and closed at the end of this statement, so the whole text
    // is on disk before the caller goes on to send a signal or start a program. Writing a name
    // again replaces the old text.
    std::ofstream(Path(name), std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// Runs a shell command; true when it exits 0.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Looks at the same absolute path that the certificate commands run, so an openssl elsewhere in
// PATH does not count.
bool HaveOpenssl() { return access("/usr/bin/openssl", X_OK) == 0; }

// A self-signed certificate for the loopback addresses, and its key, as
// name.crt and name.key in the folder.
bool MakeCertificate(const Folder& folder, const std::string& name) {
  return Shell("/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
               "/CN=korvane-test -addext subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost -keyout '" +
               folder.Path(name + ".key") + "' -out '" + folder.Path(name + ".crt") + "'");
}

// A client certificate name.crt/name.key signed by the authority ca.crt/ca.key.
bool MakeClientCertificate(const Folder& folder, const std::string& name) {
  // First a key and a signing request, then the authority's signature over the request; the second
  // command is not tried when the first fails. The authority's ca.crt and ca.key have to be in the
  // folder already, made with MakeCertificate(folder, "ca").
  return Shell("/usr/bin/openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
               " -keyout '" + folder.Path(name + ".key") + "' -out '" + folder.Path(name + ".csr") + "'") &&
         Shell("/usr/bin/openssl x509 -req -days 2 -in '" + folder.Path(name + ".csr") + "' -CA '" +
               folder.Path("ca.crt") + "' -CAkey '" + folder.Path("ca.key") + "' -CAcreateserial -out '" +
               folder.Path(name + ".crt") + "'");
}

// A bcrypt hash of the password, from the system's crypt.
std::string Bcrypt(const std::string& password, const char* prefix = "$2y$", unsigned long cost = 5) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in (null and 0), the library draws the salt's randomness itself,
  // so two hashes of one password differ. The cost is a power of two: 5 means 32 rounds and 14
  // means 16384, which is 512 times the work.
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  crypt_data data{};
  // The result points into data, so it is copied into the returned string before data goes.
  // Failure gives an empty string and no exception; a test that depends on a real hash checks for
  // bcrypt's 60 characters.
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return hash != nullptr ? hash : "";
}

// Takes three bytes at a time as one 24-bit word and writes it as four 6-bit digits, highest
// first. For "a:b" the bytes 61 3a 62 split into 24, 19, 41 and 34, which gives "YTpi". An empty
// input gives an empty text.
std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, because the size is unsigned and the subtraction
  // would wrap for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t stop bytes of 0x80 and above, as in "ü", from being sign-extended and
    // spoiling the neighbouring bits.
    const uint32_t word = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(word >> shift) & 63];
  }
  // One byte is left over: its 8 bits fill one digit and a part of the next, and two '=' make up
  // the group of four. The lone ":" (3a) gives digits 14 and 32, so "Og==". With two bytes left,
  // three digits and one '=' are written. The top digit needs no mask since the word stays below
  // 2^24.
  if (i + 1 == bytes.size()) {
    const uint32_t word = uint8_t(bytes[i]) << 16;
    out += std::string{kDigits[word >> 18], kDigits[(word >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t word = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{kDigits[word >> 18], kDigits[(word >> 12) & 63], kDigits[(word >> 6) & 63], '='};
  }
  return out;
}

// Nothing is escaped: the reader splits at the first colon, so a user name holding one would come
// back shorter with the rest in the password. NUL bytes go through, as the lengths come from the
// strings.
std::string BasicHeader(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

// ---------------------------------------------------------------------
// An HTTP(S) client of the loopback address.

struct Fetched {
  bool ok = false;  // an answer came
  // Stays 0 when no answer came, so tests compare with 0 to say that a connection or handshake has
  // to fail.
  int status = 0;
  // When a header comes more than once, the last value is kept.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
};

struct FetchOptions {
  http::verb method = http::verb::get;
  // When empty, no Authorization header is sent at all, which is how the tests ask without
  // credentials.
  std::string authorization;
  // Borrowed, not owned: the context has to live until Fetch returns, so tests hold it in a named
  // variable and not in a temporary.
  ssl::context* tls = nullptr;  // null: plain HTTP
  asio::ip::address address = asio::ip::address_v4::loopback();
};

// Makes one new connection for each call and blocks until the answer is read or a step fails.
// Because nothing is kept open between calls, each fetch meets the TLS settings in force at that
// moment, which the reload tests count on. Failures are returned in the result and not raised as
// test failures, so that a test can expect them or poll through them.
Fetched Fetch(uint16_t port, const std::string& target, const FetchOptions& options = {}) {
  asio::io_context io;
  Fetched result;
  beast::error_code error;
  http::request<http::empty_body> request{options.method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::connection, "close");
  if (!options.authorization.empty()) request.set(http::field::authorization, options.authorization);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD names a Content-Length but carries no body. Without being told so before the
  // read, the parser would wait for bytes that never come.
  parser.skip(options.method == http::verb::head);
  const tcp::endpoint endpoint(options.address, port);
  if (options.tls == nullptr) {
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(endpoint, error);
    // Each step runs only while there is no error, so the first failure is the one that is
    // reported.
    if (!error) http::write(stream, request, error);
    if (!error) http::read(stream, buffer, parser, error);
  } else {
    beast::ssl_stream<beast::tcp_stream> stream(io, *options.tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
    beast::get_lowest_layer(stream).connect(endpoint, error);
    // With TLS 1.3 the client can finish its side of the handshake before the server has judged
    // the client's certificate. A refusal may therefore show only in the write or the read below,
    // and the error of any of the three has to count as no answer.
    if (!error) stream.handshake(ssl::stream_base::client, error);
    if (!error) http::write(stream, request, error);
    if (!error) http::read(stream, buffer, parser, error);
  }
  // An answer that breaks off halfway is treated as none: ok stays false and the status 0, even
  // when a status line had been read.
  if (error) {
    result.error = error.message();
    return result;
  }
  const auto& response = parser.get();
  result.ok = true;
  result.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Tests look headers up as "allow" or "www-authenticate" whatever spelling the server uses.
    // tolower is only defined for unsigned char values, hence the cast.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = std::string(field.value());
  }
  result.body = response.body();
  return result;
}

// A client context that trusts the test's certificate (and shows one of
// its own when given).
std::unique_ptr<ssl::context> ClientTls(const std::string& trusted, int tlsVersion = 0,
                                        const std::string& certificate = "", const std::string& key = "") {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  // Only this file is trusted, as the system's authorities are not loaded. A file that cannot be
  // loaded throws, which fails the test at the place of the mistake.
  context->load_verify_file(trusted);
  context->set_verify_mode(ssl::verify_peer);
  // 12 caps the client at TLS 1.2; the default 0 leaves the library's own range.
  if (tlsVersion == 12) SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_2_VERSION);
  // The certificate and its key go together: a certificate given without a key would throw on the
  // empty name. The certificate is loaded first, so that OpenSSL can compare the key with it.
  if (!certificate.empty()) {
    context->use_certificate_file(certificate, ssl::context::pem);
    context->use_private_key_file(key, ssl::context::pem);
  }
  return context;
}

// An HttpServer of the test's, serving one answer from a thread of its own.
class TestServer {
 public:
  // Port 0 lets the system choose, and Port() tells what it chose. A null TLS context means plain
  // HTTP. The answer repeats the path and whether the request was a HEAD, so a test can see what
  // the handler was given.
  explicit TestServer(const std::string& listen = "127.0.0.1:0", std::shared_ptr<TlsContext> tls = nullptr)
      : server_([](const HttpRequest& request, HttpReply reply) {
          reply(HttpResponse{200, "text/plain; charset=utf-8",
                             "path " + request.path + (request.head ? " head" : " get") + "\n", {}});
        }) {
    // Set before the server thread exists, so the first connection already meets the right mode.
    server_.UseTls(std::move(tls));
    // A failed Listen leaves the object usable: no thread is started, Listening() is false and
    // Error() says why. Tests of bad addresses rely on this, and the others check Listening()
    // before they fetch.
    listening_ = server_.Listen(listen, &error_);
    if (listening_) running_ = std::thread([this] { server_.Run(); });
  }
  ~TestServer() {
    // Stop has to come before the join, as the join waits for Run to return. The thread uses
    // server_, so it must be over before the members are destroyed; it is not joinable when Listen
    // failed.
    server_.Stop();
    if (running_.joinable()) running_.join();
  }
  bool Listening() const { return listening_; }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return server_.Port(); }
  // Gives access to the server while its thread runs, to set the answer callback or to change TLS
  // between connections.
  HttpServer& Server() { return server_; }

 private:
  HttpServer server_;
  bool listening_ = false;
  std::string error_;
  std::thread running_;
};

// Binds to ::1 and does not stop at making the socket, because a host may know the IPv6 family and
// still have no loopback address for it. The port is left 0, so the attempt cannot clash with one
// in use.
bool HostHasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// ---------------------------------------------------------------------
// The web configuration file.

TEST(WebConfig, FilesInTheSharedFormatAreRead) {
  // These two need only the form of bcrypt hashes, one with the 2y prefix and one with 2b; no
  // password is checked against them here.
  const std::string hash = "$2y$10$bm9ib2R5J3MgcGFzc3dvce5oaodkSLwuFtFf57p0umvBO7Vz9wLim";
  const std::string other = "$2b$04$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u";
  // What the parsed configuration has to hold. An empty cert also says that HasTls() has to be
  // false, and 12 and 13 are the versions expected when the file names none.
  struct Case {
    const char* what;
    std::string text;
    std::string cert, key, ca;
    ClientAuth auth;
    int minVersion, maxVersion;
    std::map<std::string, std::string> users;
  };
  // The folder passed in is /etc/korvane, so "server.crt" becomes /etc/korvane/server.crt while
  // the absolute /keys/server.key stays as it is. The rows indent by one, two or four spaces, put
  // the sections in either order, end lines with CRLF, and double a quote inside single quotes
  // ('it''s.key' is read as it's.key).
  const Case cases[] = {
      {"empty", "", "", "", "", ClientAuth::None, 12, 13, {}},
      {"comments and a document start", "# nothing yet\n---\n\n  # indented comment\n", "", "", "", ClientAuth::None,
       12, 13, {}},
      {"empty sections", "tls_server_config:\nbasic_auth_users: ~\n", "", "", "", ClientAuth::None, 12, 13, {}},
      {"TLS with names relative to the file", "tls_server_config:\n  cert_file: server.crt\n  key_file: /keys/server.key\n",
       "/etc/korvane/server.crt", "/keys/server.key", "", ClientAuth::None, 12, 13, {}},
      {"every TLS setting, quoted and commented",
       "tls_server_config:   # TLS\n    cert_file: \"a b.crt\"\n    key_file: 'it''s.key'  # quoted\n"
       "    client_auth_type: RequireAndVerifyClientCert\n    client_ca_file: ca.crt\n"
       "    min_version: TLS13\n    max_version: TLS13\n",
       "/etc/korvane/a b.crt", "/etc/korvane/it's.key", "/etc/korvane/ca.crt", ClientAuth::RequireAndVerify, 13, 13,
       {}},
      {"client certificates asked for", "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: RequestClientCert\n  min_version: TLS10\n",
       "/etc/korvane/c", "/etc/korvane/k", "", ClientAuth::Request, 10, 13, {}},
      {"users, CRLF lines", "basic_auth_users:\r\n  prometheus: " + hash + "\r\n  \"ops team\": '" + other + "'\r\n", "",
       "", "", ClientAuth::None, 12, 13, {{"prometheus", hash}, {"ops team", other}}},
      {"both, users first", "basic_auth_users:\n prometheus: " + hash + "\ntls_server_config:\n cert_file: c\n key_file: k\n",
       "/etc/korvane/c", "/etc/korvane/k", "", ClientAuth::None, 12, 13, {{"prometheus", hash}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new configuration for each row, so that nothing a former row set can pass for a default.
    WebConfig config;
    std::string error;
    ASSERT_TRUE(ParseWebConfig(c.text, "/etc/korvane", &config, &error)) << error;
    EXPECT_EQ(config.tls.certFile, c.cert);
    EXPECT_EQ(config.tls.keyFile, c.key);
    EXPECT_EQ(config.tls.clientCaFile, c.ca);
    EXPECT_EQ(config.tls.clientAuth, c.auth);
    EXPECT_EQ(config.tls.minVersion, c.minVersion);
    EXPECT_EQ(config.tls.maxVersion, c.maxVersion);
    EXPECT_EQ(config.HasTls(), !c.cert.empty());
    EXPECT_EQ(config.users, c.users);
  }
}

TEST(WebConfig, WhatItDoesNotUnderstandIsRefusedWithTheLineAndWhy) {
  const std::string hash = "$2y$10$bm9ib2R5J3MgcGFzc3dvce5oaodkSLwuFtFf57p0umvBO7Vz9wLim";
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  struct Case {
    std::string text;
    const char* messagePart;
  };
  // The expected part of the message is kept short, and names the line where the position matters.
  // The last row passes its length, 19, because the text ends in a NUL byte: 17 characters, the
  // line end and the NUL. Built from the literal alone, the string would stop before it.
  const Case cases[] = {
      {"tls_server_config:\n\tcert_file: c\n", "line 2: a tab"},
      {"basic_auth_users:\n  - prometheus\n", "line 2: sequences"},
      {"basic_auth_users: {prometheus: x}\n", "line 1: a value starting with '{'"},
      {"basic_auth_users:\n  prometheus: &hash " + hash + "\n", "anchors"},
      {"basic_auth_users:\n  prometheus: |\n    x\n", "block texts"},
      {"basic_auth_users:\n  prometheus: !!str x\n", "tags"},
      {"web_config:\n  x: y\n", "line 1: \"web_config\" is not a section"},
      {"http_server_config:\n  http2: false\n", "http_server_config"},
      {tls + "  cipher_suites: x\n", "line 4: \"cipher_suites\" is not a setting of tls_server_config"},
      {"tls_server_config:\n  cert_file: c\n", "no key_file"},
      {"tls_server_config:\n  min_version: TLS12\n", "no cert_file"},
      {tls + "  client_auth_type: Sometimes\n", "line 4: client_auth_type \"Sometimes\" is none of"},
      {tls + "  client_ca_file: ca.crt\n", "client_ca_file is given but client_auth_type does not verify"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n", "client_ca_file names the authorities"},
      {tls + "  min_version: SSL3\n", "line 4: min_version \"SSL3\" is none of"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n", "min_version is above max_version"},
      {tls + "  cert_file: d\n", "line 4: \"cert_file\" is given twice (first on line 2)"},
      {"tls_server_config:\n    cert_file: c\n  key_file: k\n", "line 3: its indentation matches no mapping"},
      {"tls_server_config: yes\n", "line 1: tls_server_config is a mapping"},
      {tls + "  client_ca_file:\n    nested: x\n", "client_ca_file is one value, not a mapping"},
      {"basic_auth_users:\n  prometheus: secret\n", "line 2: the password of \"prometheus\" is not a bcrypt hash"},
      {"basic_auth_users:\n  prometheus: " + hash.substr(0, 59) + "\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  prometheus: $1$abc$" + hash.substr(8) + "\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "cannot hold ':'"},
      {"basic_auth_users:\n  prometheus: \"" + hash + "\n", "line 2: a quoted text runs past"},
      {"basic_auth_users:\n  prometheus: \"" + hash + "\" extra\n", "something follows the quoted text"},
      {"basic_auth_users:\n  prometheus: a: b\n", "quote it"},
      {"basic_auth_users:\n  prometheus: \"\\x41\"\n", "the escape \\x"},
      {"tls_server_config\n", "line 1: expected KEY: VALUE"},
      {"basic_auth_users:\n---\nbasic_auth_users:\n", "line 2: one document only"},
      {std::string("basic_auth_users:\n\0", 19), "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WebConfig config;
    // A user set beforehand shows whether a refused text touches the caller's configuration. An
    // exporter that refuses a reload has to go on with the old settings, so parsing may not leave
    // half of the new ones behind.
    config.users["kept"] = hash;
    std::string error;
    EXPECT_FALSE(ParseWebConfig(c.text, "/etc/korvane", &config, &error));
    EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
    EXPECT_EQ(config.users.count("kept"), 1u) << "a refused file leaves the configuration as it was";
  }
}

TEST(WebConfig, AFileIsReadFromDiskAndNamedInItsErrors) {
  Folder folder;
  folder.Write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  WebConfig config;
  std::string error;
  ASSERT_TRUE(ReadWebConfig(folder.Path("web.yml"), &config, &error)) << error;
  EXPECT_EQ(config.tls.certFile, folder.Path("server.crt")) << "relative to the file's folder";
  EXPECT_FALSE(ReadWebConfig(folder.Path("missing.yml"), &config, &error));
  // The errors of reading name the whole path, and those of parsing put the path in front of the
  // line, since the parser itself is only given the text and the folder.
  EXPECT_NE(error.find(folder.Path("missing.yml") + " cannot be read"), std::string::npos) << error;
  folder.Write("bad.yml", "users:\n");
  EXPECT_FALSE(ReadWebConfig(folder.Path("bad.yml"), &config, &error));
  EXPECT_NE(error.find(folder.Path("bad.yml") + ": line 1"), std::string::npos) << error;
  // One byte over the limit. The text is a single long comment and would be valid in itself, so
  // only its size can be the reason for refusing it.
  folder.Write("huge.yml", std::string(kMostWebConfigBytes + 1, '#'));
  EXPECT_FALSE(ReadWebConfig(folder.Path("huge.yml"), &config, &error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

// ---------------------------------------------------------------------
// Basic authentication.

TEST(BasicAuth, CredentialsAreDecodedStrictly) {
  struct Case {
    std::string header;
    bool ok;
    const char* user;
    const char* password;
  };
  // The second row takes the scheme in lower case, two spaces and a space at the end, and splits
  // "a:b:c" at the first colon only. The malformed rows vary "YTpi", which is "a:b": a padding
  // sign too many, padding in the middle, and a character outside the alphabet.
  const Case cases[] = {
      {"Basic " + Base64("prometheus:s3cret"), true, "prometheus", "s3cret"},
      {"basic  " + Base64("a:b:c") + " ", true, "a", "b:c"},
      {"Basic " + Base64(":"), true, "", ""},
      {"Basic " + Base64("ü:pässword"), true, "ü", "pässword"},
      {"Basic " + Base64("nocolon"), false, "", ""},
      {"Bearer " + Base64("a:b"), false, "", ""},
      {"Basic", false, "", ""},
      {"Basic YTpi=", false, "", ""},
      {"Basic YT=pi", false, "", ""},
      {"Basic YTp*", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Preset to a word that no row expects, so a decoder that reports success without filling them
    // in is noticed, also in the row where both are empty.
    std::string user = "unset";
    std::string password = "unset";
    EXPECT_EQ(DecodeBasicCredentials(c.header, &user, &password), c.ok);
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

TEST(BasicAuth, OnlyTheRightPasswordOfAKnownUserIsAllowedAndOnlyItIsRemembered) {
  const std::string hash = Bcrypt("s3cret");
  const std::string other = Bcrypt("hunter2", "$2b$");
  // Guards against an empty text from Bcrypt, with which the refusals below would prove nothing.
  ASSERT_EQ(hash.size(), 60u);
  ASSERT_EQ(other.size(), 60u);
  BasicAuth auth({{"prometheus", hash}, {"grafana", other}});
  ASSERT_TRUE(auth.Required());
  struct Case {
    const char* what;
    std::string header;
    bool allowed;
  };
  // The row with a NUL passes 8 bytes: "s3cret", the NUL and an "x". crypt takes a C string and
  // would stop at the NUL, so a check that handed the bytes straight on would take this for the
  // right password.
  const Case cases[] = {
      {"right", BasicHeader("prometheus", "s3cret"), true},
      {"the other user's", BasicHeader("grafana", "hunter2"), true},
      {"wrong password", BasicHeader("prometheus", "s3cret!"), false},
      {"another user's password", BasicHeader("prometheus", "hunter2"), false},
      {"a prefix of it", BasicHeader("prometheus", "s3cre"), false},
      {"unknown user", BasicHeader("root", "s3cret"), false},
      {"user name in another case", BasicHeader("Prometheus", "s3cret"), false},
      {"empty password", BasicHeader("prometheus", ""), false},
      {"a NUL after the password", BasicHeader("prometheus", std::string("s3cret\0x", 8)), false},
      {"missing", "", false},
      {"another scheme", "Bearer s3cret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second round matters: a right answer then comes from memory, and a wrong one must not
    // have been remembered as right.
    for (int time = 0; time < 2; ++time) EXPECT_EQ(auth.Allows(c.header), c.allowed) << "time " << time;
  }
  // Right answers were hashed once each and then remembered; every wrong
  // one that reached bcrypt (an unknown user too, against a stand-in) was
  // hashed both times.
  const uint64_t hashed = auth.HashesComputed();
  // The two right rows cost one hash each, and six wrong rows cost one in each of the two rounds:
  // 2 + 2 * 6 = 14. Seven wrong rows carry a user and a password, so one of them is refused
  // without a hash. Adding a row to the table changes this sum.
  EXPECT_EQ(hashed, 2u + 2u * 6u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(auth.Allows(BasicHeader("prometheus", "s3cret")));
  EXPECT_EQ(auth.HashesComputed(), hashed) << "a scrape with the same credentials pays bcrypt once";
  // A remembered right password does not shorten the way for a wrong one of the same user: it is
  // still hashed, once.
  EXPECT_FALSE(auth.Allows(BasicHeader("prometheus", "wrong")));
  EXPECT_EQ(auth.HashesComputed(), hashed + 1);

  // Without users there is nothing to ask for, and even a request without the header is let in.
  BasicAuth nobody({});
  EXPECT_FALSE(nobody.Required());
  EXPECT_TRUE(nobody.Allows(""));
}

TEST(BasicAuth, OnlyAFewChecksRunBcryptAtOnceAndRememberedOnesNeverWait) {
  // A slow hash (cost 14, most of a second) holds the one check allowed.
  BasicAuth auth({{"slow", Bcrypt("slow", "$2y$", 14)}, {"fast", Bcrypt("fast")}}, 1);
  // Has to come before the slow check starts: it puts this user's credentials into memory while
  // the one slot is free. The count is read after it, so that a rise can only come from the slow
  // check.
  ASSERT_EQ(auth.Check(BasicHeader("fast", "fast")), AuthVerdict::Allowed);
  const uint64_t before = auth.HashesComputed();
  // Atomic because it is read here while the thread may be writing it. The verdict beside it is a
  // plain variable, read only after the join, and starts as Allowed so that a check that never
  // wrote it fails the test.
  std::atomic<bool> done{false};
  AuthVerdict slow = AuthVerdict::Allowed;
  std::thread checking([&] {
    slow = auth.Check(BasicHeader("slow", "guess"));
    done = true;
  });
  // Waits for the count to rise, which happens when the hash begins and not when it ends; from
  // then on the single slot is taken.
  ASSERT_TRUE(WaitUntil([&] { return auth.HashesComputed() > before; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(auth.Check(BasicHeader("fast", "other")), AuthVerdict::Busy) << "no second bcrypt at once";
  // An unknown user needs a slot as well, since it is hashed like a known one. Answering it at
  // once with a refusal would tell which names exist.
  EXPECT_EQ(auth.Check(BasicHeader("nobody", "x")), AuthVerdict::Busy);
  EXPECT_EQ(auth.Check(BasicHeader("fast", "fast")), AuthVerdict::Allowed) << "remembered: no bcrypt";
  EXPECT_EQ(auth.Check(""), AuthVerdict::Refused) << "no credentials: no bcrypt";
  // Shows that the four checks above were made while the slot was still held. With a cheaper hash
  // it might have been free again, and the Busy verdicts would depend on luck.
  EXPECT_FALSE(done) << "the slow check ran all along";
  checking.join();
  EXPECT_EQ(slow, AuthVerdict::Refused);
  EXPECT_EQ(auth.Check(BasicHeader("fast", "other")), AuthVerdict::Refused) << "a slot again once it is done";
}

TEST(BasicAuth, AnotherHashForTheSameUserIsNotTakenFromMemory) {
  const std::string first = Bcrypt("old");
  BasicAuth before({{"prometheus", first}});
  EXPECT_TRUE(before.Allows(BasicHeader("prometheus", "old")));
  // A reload makes a new one: its memory starts empty and its hash decides.
  BasicAuth after({{"prometheus", Bcrypt("new")}});
  EXPECT_FALSE(after.Allows(BasicHeader("prometheus", "old")));
  EXPECT_TRUE(after.Allows(BasicHeader("prometheus", "new")));
}

// ---------------------------------------------------------------------
// The server: listen addresses, HEAD, TLS.

TEST(HttpServer, ListensOnEveryFamilyAndOnNamesFromTheHostsFile) {
  const bool ipv6 = HostHasIpv6Loopback();
  const asio::ip::address v4 = asio::ip::address_v4::loopback();
  const asio::ip::address v6 = asio::ip::address_v6::loopback();
  struct Case {
    const char* listen;
    bool onV4;
    bool onV6;
  };
  const Case cases[] = {
      {":0", true, ipv6},
      {"[::]:0", true, ipv6},
      {"0.0.0.0:0", true, false},
      {"127.0.0.1:0", true, false},
      {"[::1]:0", false, true},
      {"localhost:0", true, false},  // 127.0.0.1 localhost in /etc/hosts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    // A row for IPv6 only cannot be listened on where the host has no ::1. The rows for both
    // families still run there, with just the IPv4 half expected.
    if (c.onV6 && !c.onV4 && !ipv6) continue;
    TestServer server(c.listen);
    ASSERT_TRUE(server.Listening()) << server.Error();
    FetchOptions options;
    options.address = v4;
    // 0 stands for no connection: an address the server does not listen on has to refuse, not
    // answer with an error page.
    EXPECT_EQ(Fetch(server.Port(), "/x", options).status, c.onV4 ? 200 : 0);
    if (ipv6) {
      options.address = v6;
      EXPECT_EQ(Fetch(server.Port(), "/x", options).status, c.onV6 ? 200 : 0);
    }
  }
  struct Refusal {
    const char* listen;
    const char* messagePart;
  };
  // "1.2.3" is here because the older address functions take it as a short form of an IPv4
  // address; the server does not. The last row has no colon and so fails earlier, with another
  // message.
  const Refusal refusals[] = {
      {"256.1.1.1:0", "neither an IP address nor a host name"},
      {"1.2.3:0", "neither an IP address nor a host name"},
      {"bad_name:0", "neither an IP address nor a host name"},
      {"[::1:0", "neither an IP address nor a host name"},
      {"9750", "not ADDRESS:PORT"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.listen);
    TestServer server(refusal.listen);
    EXPECT_FALSE(server.Listening());
    EXPECT_NE(server.Error().find(refusal.messagePart), std::string::npos) << server.Error();
  }
}

TEST(HttpServer, HeadAnswersAsGetWithoutTheBodyAndEachAnswerIsCounted) {
  TestServer server;
  ASSERT_TRUE(server.Listening()) << server.Error();
  // The callback runs on the server's thread while this one reads the list, so both sides take the
  // lock.
  std::mutex lock;
  std::vector<std::pair<std::string, int>> answers;
  // Told before the first request; the server reads it on its own thread.
  server.Server().OnAnswer([&](const std::string& path, int status) {
    std::lock_guard<std::mutex> guard(lock);
    answers.emplace_back(path, status);
  });
  const Fetched get = Fetch(server.Port(), "/metrics");
  ASSERT_TRUE(get.ok) << get.error;
  EXPECT_EQ(get.body, "path /metrics get\n");

  // HEAD over a raw socket: the headers and then the connection closes,
  // not one byte of body.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.Port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string read;
  char buffer[4096];
  // The request asks for the connection to be closed, so the loop normally ends when recv returns
  // 0. If the server kept it open, recv would fail after five seconds and end the loop too,
  // instead of hanging.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (ssize_t count; (count = recv(fd, buffer, sizeof buffer, 0)) > 0;) read.append(buffer, static_cast<size_t>(count));
  close(fd);
  EXPECT_EQ(read.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << read;
  // The length is that of the body the handler gave for the HEAD, which ends in "head": 19 bytes.
  const std::string headBody = "path /metrics head\n";
  EXPECT_NE(read.find("Content-Length: " + std::to_string(headBody.size()) + "\r\n"), std::string::npos) << read;
  EXPECT_EQ(read.substr(read.find("\r\n\r\n") + 4), "") << "no body after the headers";

  FetchOptions post;
  post.method = http::verb::post;
  const Fetched refused = Fetch(server.Port(), "/metrics", post);
  // An assertion, since at() below would throw on a missing header.
  ASSERT_EQ(refused.headers.count("allow"), 1u);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.at("allow"), "GET, HEAD");
  std::lock_guard<std::mutex> guard(lock);
  // In the order of the requests. The HEAD counts under the same path as the GET, and the refused
  // POST is reported too, although the handler never answered it.
  const std::vector<std::pair<std::string, int>> expected = {{"/metrics", 200}, {"/metrics", 200}, {"/metrics", 405}};
  EXPECT_EQ(answers, expected);
}

TEST(HttpServer, ServesTlsWithTheConfiguredVersionsAndClientCertificates) {
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl is missing: tools/setup.sh installs it";
  Folder folder;
  ASSERT_TRUE(MakeCertificate(folder, "server"));
  // Self-signed like the others, but used below as the authority for client certificates. It did
  // not sign the server's certificate, so it also serves as the wrong authority for a client.
  ASSERT_TRUE(MakeCertificate(folder, "ca"));
  ASSERT_TRUE(MakeClientCertificate(folder, "client"));
  ASSERT_TRUE(MakeCertificate(folder, "stranger"));  // signed by nobody the server trusts

  TlsSettings settings;
  settings.certFile = folder.Path("server.crt");
  settings.keyFile = folder.Path("server.key");
  std::string error;
  std::shared_ptr<TlsContext> tls = MakeTlsContext(settings, &error);
  ASSERT_NE(tls, nullptr) << error;
  TestServer server("127.0.0.1:0", tls);
  ASSERT_TRUE(server.Listening()) << server.Error();
  // Kept for the whole test, because options holds only a pointer to it and comes back to it after
  // the other contexts.
  const auto trusting = ClientTls(folder.Path("server.crt"));
  FetchOptions options;
  options.tls = trusting.get();
  const Fetched secure = Fetch(server.Port(), "/metrics", options);
  EXPECT_EQ(secure.status, 200) << secure.error;
  EXPECT_EQ(secure.body, "path /metrics get\n");
  EXPECT_FALSE(Fetch(server.Port(), "/metrics").ok) << "no plain HTTP on a TLS port";
  // The server's certificate is not signed by this authority, so the client breaks off the
  // handshake.
  const auto otherCa = ClientTls(folder.Path("ca.crt"));
  options.tls = otherCa.get();
  EXPECT_FALSE(Fetch(server.Port(), "/metrics", options).ok) << "the client checks the server as usual";

  // TLS 1.3 only: a client that goes no higher than 1.2 is refused.
  settings.minVersion = 13;
  TestServer modern("127.0.0.1:0", MakeTlsContext(settings, &error));
  ASSERT_TRUE(modern.Listening()) << modern.Error();
  const auto old = ClientTls(folder.Path("server.crt"), 12);
  options.tls = old.get();
  EXPECT_FALSE(Fetch(modern.Port(), "/", options).ok);
  // The same server takes a client without the cap, so the refusal above was about the version and
  // nothing else.
  options.tls = trusting.get();
  EXPECT_EQ(Fetch(modern.Port(), "/", options).status, 200);

  // Client certificates required and verified by the given authority.
  settings.minVersion = 12;
  settings.clientAuth = ClientAuth::RequireAndVerify;
  settings.clientCaFile = folder.Path("ca.crt");
  std::shared_ptr<TlsContext> mutual = MakeTlsContext(settings, &error);
  ASSERT_NE(mutual, nullptr) << error;
  TestServer guarded("127.0.0.1:0", mutual);
  ASSERT_TRUE(guarded.Listening()) << guarded.Error();
  struct Client {
    const char* what;
    std::string certificate;
    int status;
  };
  // Status 0 again means no answer. The stranger's certificate is well formed and has its key, so
  // only the missing signature of the authority can keep it out.
  const Client clients[] = {{"none", "", 0}, {"signed by the authority", "client", 200}, {"self-signed", "stranger", 0}};
  for (const Client& client : clients) {
    SCOPED_TRACE(client.what);
    const auto context =
        client.certificate.empty()
            ? ClientTls(folder.Path("server.crt"))
            : ClientTls(folder.Path("server.crt"), 0, folder.Path(client.certificate + ".crt"),
                        folder.Path(client.certificate + ".key"));
    options.tls = context.get();
    EXPECT_EQ(Fetch(guarded.Port(), "/", options).status, client.status);
  }

  // And a reload may turn TLS off for the connections that come after it.
  server.Server().UseTls(nullptr);
  EXPECT_EQ(Fetch(server.Port(), "/metrics").status, 200);
}

TEST(TlsContext, CertificatesThatCannotBeUsedAreNamedWithTheReason) {
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl is missing: tools/setup.sh installs it";
  Folder folder;
  ASSERT_TRUE(MakeCertificate(folder, "server"));
  ASSERT_TRUE(MakeCertificate(folder, "other"));
  folder.Write("garbage.crt", "not a certificate\n");
  struct Case {
    const char* what;
    std::string cert, key, ca;
    ClientAuth auth;
    const char* messagePart;
  };
  // One file is wrong in each row and the rest are good, so the message has to point at that one.
  // In the fourth row both files are readable and valid in themselves but do not belong together,
  // which is reported as a problem of the key.
  const Case cases[] = {
      {"no certificate file", folder.Path("missing.crt"), folder.Path("server.key"), "", ClientAuth::None,
       "the certificate (cert_file)"},
      {"not a certificate", folder.Path("garbage.crt"), folder.Path("server.key"), "", ClientAuth::None,
       "the certificate (cert_file)"},
      {"no key file", folder.Path("server.crt"), folder.Path("missing.key"), "", ClientAuth::None, "the key (key_file)"},
      {"another certificate's key", folder.Path("server.crt"), folder.Path("other.key"), "", ClientAuth::None,
       "the key (key_file)"},
      {"no authorities", folder.Path("server.crt"), folder.Path("server.key"), folder.Path("missing.crt"),
       ClientAuth::VerifyIfGiven, "the client authorities (client_ca_file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsSettings settings;
    settings.certFile = c.cert;
    settings.keyFile = c.key;
    settings.clientCaFile = c.ca;
    settings.clientAuth = c.auth;
    std::string error;
    EXPECT_EQ(MakeTlsContext(settings, &error), nullptr);
    EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------------
// The exporter's own metrics.

// promtool's complaints about a metrics text; "" when it takes it.
std::string PromtoolComplaints(const std::string& text) {
  Folder folder;
  folder.Write("metrics.txt", text);
  // promtool reads the metrics from its standard input and may write complaints to stderr, so both
  // outputs go into the pipe. The caller makes sure beforehand that the program is there.
  const std::string command = "/usr/bin/promtool check metrics <'" + folder.Path("metrics.txt") + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, count);
  const int status = pclose(pipe);
  // A failure without any output would otherwise look like approval, since an empty result means
  // that the text was taken.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "(failed)";
  return output;
}

// Maps each series, name and labels together, to its value as text. Comment lines are passed over,
// and text after the last line end is not read. A series that occurs twice fails the running test,
// as Prometheus takes a series only once in a scrape.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.empty() || line[0] == '#') continue;
    // The last space is the one before the value, as label values may hold spaces themselves: the
    // compiler label of the build metric does.
    const size_t space = line.rfind(' ');
    EXPECT_TRUE(samples.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
  }
  return samples;
}

TEST(SelfMetrics, CountersBuildAndProcessInBothDialects) {
  ExporterCounters counters;
  counters.Answered("/metrics", 200);
  counters.Answered("/metrics", 200);
  counters.Answered("/metrics", 401);
  // A path with a quote and a brace would break the label syntax if it were written out, and a
  // label for each path asked for would let any client add series without end. Both this and the
  // empty path have to land under "other".
  counters.Answered("/../etc/passwd\"}", 404);
  counters.Answered("", 400);
  counters.Surveyed();
  counters.Probed(true);
  counters.Probed(false);
  counters.Probed(false);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The refused reload is dated 100 seconds ahead on purpose. If it moved the time of the last
  // good load, the value would be 100 away from now and outside the 60 allowed below.
  counters.Reloaded(false, now + 100);

  const std::string text = counters.Text("1.2.3", MetricsDialect::Prometheus);
  // Looking up a series with [] gives an empty string when it is missing, so the comparison fails
  // with a readable message; the number conversions further down throw instead.
  std::map<std::string, std::string> samples = Samples(text);
  EXPECT_EQ(samples["korvane_query_http_requests_total{handler=\"/metrics\",code=\"200\"}"], "2");
  EXPECT_EQ(samples["korvane_query_http_requests_total{handler=\"/metrics\",code=\"401\"}"], "1");
  EXPECT_EQ(samples["korvane_query_http_requests_total{handler=\"other\",code=\"404\"}"], "1")
      << "a path outside the handlers adds no series";
  EXPECT_EQ(samples["korvane_query_http_requests_total{handler=\"other\",code=\"400\"}"], "1");
  EXPECT_EQ(samples["korvane_query_surveys_total"], "1");
  EXPECT_EQ(samples["korvane_query_probes_total"], "3");
  EXPECT_EQ(samples["korvane_query_probe_failures_total"], "2");
  EXPECT_EQ(samples["korvane_query_config_last_reload_successful"], "0");
  const double loaded = std::stod(samples["korvane_query_config_last_reload_success_timestamp_seconds"]);
  EXPECT_NEAR(loaded, now, 60) << "a refused reload keeps the time of the last good load";
  const std::regex build("korvane_query_build_info\\{version=\"1\\.2\\.3\",compiler=\"(gcc|clang) [^\"]+\",os=\"linux\",arch=\"(386|amd64)\"\\} 1\n");
  EXPECT_TRUE(std::regex_search(text, build)) << text;

  const double start = std::stod(samples["process_start_time_seconds"]);
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "the test started within the hour";
  EXPECT_GT(std::stod(samples["process_resident_memory_bytes"]), 1e6);
  EXPECT_GE(std::stod(samples["process_virtual_memory_bytes"]), std::stod(samples["process_resident_memory_bytes"]));
  const int fds = std::stoi(samples["process_open_fds"]);
  EXPECT_GE(fds, 3);
  // One more open file has to raise the count by exactly one. A descriptor that the reading itself
  // needs is in both counts and cancels out.
  const int opened = open("/dev/null", O_RDONLY);
  EXPECT_EQ(std::stoi(Samples(ProcessMetricsText(MetricsDialect::Prometheus))["process_open_fds"]), fds + 1);
  close(opened);
  EXPECT_GE(std::stod(samples["process_cpu_seconds_total"]), 0);

  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is missing: tools/setup.sh installs prometheus";
  EXPECT_EQ(PromtoolComplaints(text), "");
  // OpenMetrics: counter families without _total, the samples with it, as
  // in the list's metrics (promtool reads only the text format); the
  // gauges are the same in both.
  const std::string open = counters.Text("1.2.3", MetricsDialect::OpenMetrics);
  EXPECT_NE(open.find("# TYPE korvane_query_probes counter\nkorvane_query_probes_total 3\n"), std::string::npos);
  EXPECT_NE(open.find("# TYPE process_cpu_seconds counter\nprocess_cpu_seconds_total "), std::string::npos);
  EXPECT_NE(open.find("# TYPE korvane_query_build_info gauge\nkorvane_query_build_info{version=\"1.2.3\""),
            std::string::npos);
  // A family name that still ended in _total would show up as "_total counter" in its TYPE line.
  EXPECT_EQ(open.find("_total counter"), std::string::npos) << open;
}

// ---------------------------------------------------------------------
// The program.

// A program the test started, its output in files; killed and reaped when
// it goes.
class Child {
 public:
  // The first argument has to be a path, as posix_spawn does not search PATH. Output goes to files
  // and not to pipes, so nobody has to drain it for the program to go on, and it can be read again
  // and again while it runs.
  explicit Child(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, folder_.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, folder_.Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers borrow from arguments, which outlives the call. The cast is there only because
    // the C interface asks for char*.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // A failed start is kept as -1, which Started() reports and the destructor respects.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // Once a process has been reaped its number may be given to another one, so kill must not be
    // sent after that; exited_ keeps track. The wait after SIGKILL removes the zombie and makes
    // sure the program is gone before its folder is deleted with the members.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  std::string Err() const { return ReadWhole(folder_.Path("err")); }
  // Call it only for a child that has started and not yet been reaped. With the -1 of a failed
  // start, kill would signal every process it is allowed to.
  void Signal(int signal) const { kill(pid_, signal); }
  // The exit code, or -1 when it has not ended in time.
  int WaitForExit(std::chrono::milliseconds most) {
    int status = 0;
    // waitpid gives 0 while the child runs and its number once, when it is reaped. After Running()
    // has returned false the child is reaped already, and this would wait the full time and return
    // -1.
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, most)) return -1;
    exited_ = true;
    // An end by a signal is told as the shell does it: SIGKILL, 9, gives 137. Thus a program that
    // handles SIGTERM and returns 0 differs from one that it kills, which gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Not const, because asking may reap the child; the end is recorded so that neither this method
  // nor the destructor waits for it again.
  bool Running() {
    int status = 0;
    if (exited_) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  Folder folder_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// An exporter on a port the system gave it, which it names on stderr.
class Exporter {
 public:
  explicit Exporter(std::vector<std::string> arguments) {
    // The program and its general options go in front of the subcommand, and the caller's
    // arguments come last.
    arguments.insert(arguments.begin(), {KORVANE_QUERY_PROGRAM, "--timeout", "0.3", "--retries", "0", "exporter",
                                         "--listen", "127.0.0.1:0", "--min-interval", "1"});
    child_ = std::make_unique<Child>(arguments);
    const std::regex named("on port ([0-9]+)");
    WaitUntil(
        [&] {
          std::smatch match;
          const std::string err = child_->Err();
          // A child that has ended stops the wait early, with the port still 0. Tests therefore
          // check Port() first and print the error output, which says why it did not start.
          if (!std::regex_search(err, match, named)) return !child_->Running();
          port_ = static_cast<uint16_t>(std::stoi(match[1]));
          return true;
        },
        std::chrono::milliseconds(10000));
  }
  uint16_t Port() const { return port_; }
  Child& Process() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

// The text of the web configuration with TLS from the folder and one user.
std::string WebConfigText(const std::string& user, const std::string& hash) {
  // The file names are relative, so this text has to be written to the folder that holds
  // server.crt and server.key.
  return "# the exporter's TLS and users\ntls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "basic_auth_users:\n  " + user + ": " + hash + "\n";
}

TEST(ExporterProgram, ServesTlsAndBasicAuthAndReloadsBothWithTheListOnSighup) {
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl is missing: tools/setup.sh installs it";
  Folder folder;
  ASSERT_TRUE(MakeCertificate(folder, "server"));
  folder.Write("web.yml", WebConfigText("prometheus", Bcrypt("s3cret")));
  if (access("/usr/bin/promtool", X_OK) == 0) {
    EXPECT_TRUE(Shell("/usr/bin/promtool check web-config '" + folder.Path("web.yml") + "'"))
        << "the shared format, as Prometheus's own tool reads it";
  }
  // Servers nobody answers for: the list is what is checked, not the answers.
  folder.Write("servers.txt", "127.0.0.1:9\n");
  Exporter exporter({"--web.config.file", folder.Path("web.yml"), "-f", folder.Path("servers.txt")});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  EXPECT_NE(exporter.Process().Err().find("tls=on basic_auth_users=1"), std::string::npos)
      << exporter.Process().Err();
  const auto tls = ClientTls(folder.Path("server.crt"));
  // Each call connects anew, so it sees a reload. The client's trust can stay the same, because
  // the reloads with TLS keep the same certificate.
  const auto fetch = [&](const std::string& target, const std::string& authorization,
                         http::verb method = http::verb::get) {
    FetchOptions options;
    options.tls = tls.get();
    options.authorization = authorization;
    options.method = method;
    return Fetch(exporter.Port(), target, options);
  };
  const std::string right = BasicHeader("prometheus", "s3cret");
  struct Case {
    const char* what;
    std::string target;
    std::string authorization;
    int status;
  };
  // The health paths and the probe are behind the password as well. The first three rows are the
  // three refusals counted for /metrics further down, and the row "health" is the one success
  // counted for /-/healthy.
  const Case cases[] = {
      {"no credentials", "/metrics", "", 401},
      {"wrong password", "/metrics", BasicHeader("prometheus", "guess"), 401},
      {"unknown user", "/metrics", BasicHeader("admin", "s3cret"), 401},
      {"right", "/metrics", right, 200},
      {"health without credentials", "/-/healthy", "", 401},
      {"health", "/-/healthy", right, 200},
      {"ready", "/-/ready", right, 200},
      {"a probe without credentials", "/probe?target=127.0.0.1:9", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fetched fetched = fetch(c.target, c.authorization);
    ASSERT_TRUE(fetched.ok) << fetched.error;
    EXPECT_EQ(fetched.status, c.status) << fetched.body;
    if (c.status == 401) {
      EXPECT_EQ(fetched.headers.at("www-authenticate").rfind("Basic ", 0), 0u);
      EXPECT_EQ(fetched.body, "authentication required\n") << "nothing of the exporter's";
    }
  }
  EXPECT_FALSE(Fetch(exporter.Port(), "/metrics").ok) << "no plain HTTP";
  const Fetched head = fetch("/metrics", right, http::verb::head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_GT(std::stoi(head.headers.at("content-length")), 1000) << "the length of the metrics it would send";
  const Fetched metrics = fetch("/metrics", right);
  std::map<std::string, std::string> samples = Samples(metrics.body);
  EXPECT_EQ(samples["korvane_up{server=\"127.0.0.1:9\"}"], "0");
  // Uses count() and not [], which would add the very entry whose absence is tested.
  EXPECT_EQ(samples.count("korvane_up{server=\"127.0.0.1:7\"}"), 0u);
  EXPECT_EQ(samples["korvane_query_http_requests_total{handler=\"/metrics\",code=\"401\"}"], "3");
  EXPECT_EQ(samples["korvane_query_http_requests_total{handler=\"/-/healthy\",code=\"200\"}"], "1");
  EXPECT_EQ(samples["korvane_query_config_last_reload_successful"], "1");

  // SIGHUP: another password, and another server in the list.
  folder.Write("web.yml", WebConfigText("prometheus", Bcrypt("n3w")));
  // Both files are written before the one signal, since a single SIGHUP reads the web
  // configuration and the list together.
  folder.Write("servers.txt", "127.0.0.1:9\n127.0.0.1:7\n");
  exporter.Process().Signal(SIGHUP);
  const std::string changed = BasicHeader("prometheus", "n3w");
  // Until the reload is done the new password gets a 401, so the first 200 tells that it has
  // happened.
  ASSERT_TRUE(WaitUntil([&] { return fetch("/-/healthy", changed).status == 200; }, std::chrono::milliseconds(5000)))
      << exporter.Process().Err();
  EXPECT_EQ(fetch("/-/healthy", right).status, 401) << "the old password is gone, remembered or not";
  samples = Samples(fetch("/metrics", changed).body);
  EXPECT_EQ(samples["korvane_up{server=\"127.0.0.1:7\"}"], "0") << "the new list is asked at once";
  EXPECT_NE(exporter.Process().Err().find("msg=reloaded list_entries=2 tls=on basic_auth_users=1"),
            std::string::npos)
      << exporter.Process().Err();

  // A bad file keeps what was there, and says why.
  folder.Write("web.yml", "basic_auth_users:\n  prometheus: plaintext\n");
  // The list is valid and shorter, and only the web configuration is bad. That port 7 is still
  // there afterwards shows that neither file is taken when one is refused.
  folder.Write("servers.txt", "127.0.0.1:9\n");
  exporter.Process().Signal(SIGHUP);
  // A refused reload changes nothing a client could wait for, so the wait is on the error output.
  ASSERT_TRUE(WaitUntil([&] { return exporter.Process().Err().find("reload refused") != std::string::npos; },
                        std::chrono::milliseconds(5000)));
  EXPECT_NE(exporter.Process().Err().find("not a bcrypt hash"), std::string::npos) << exporter.Process().Err();
  samples = Samples(fetch("/metrics", changed).body);
  EXPECT_EQ(samples["korvane_query_config_last_reload_successful"], "0");
  EXPECT_EQ(samples["korvane_up{server=\"127.0.0.1:7\"}"], "0") << "the list is kept with the web configuration";

  // A good file again: TLS off, no users.
  folder.Write("web.yml", "# plain again\n");
  exporter.Process().Signal(SIGHUP);
  // While TLS is on, a plain request gets no answer, and while there are users it gets a 401. A
  // 200 without either proves that both are off.
  ASSERT_TRUE(WaitUntil([&] { return Fetch(exporter.Port(), "/-/healthy").status == 200; },
                        std::chrono::milliseconds(5000)))
      << exporter.Process().Err();
  EXPECT_TRUE(exporter.Process().Running()) << "SIGHUP never ends the exporter";
  exporter.Process().Signal(SIGTERM);
  // Exit code 0 means that the exporter handled SIGTERM and ended by itself.
  EXPECT_EQ(exporter.Process().WaitForExit(std::chrono::milliseconds(5000)), 0);
}

TEST(ExporterProgram, AWebConfigurationThatCannotBeUsedStopsTheStart) {
  Folder folder;
  // This one fails while the file is parsed, for want of a key. The next one parses, and fails
  // only when the certificate, which is not in the folder, is to be loaded.
  folder.Write("bad.yml", "tls_server_config:\n  cert_file: server.crt\n");
  folder.Write("nocert.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  struct Case {
    std::string file;
    const char* messagePart;
  };
  const Case cases[] = {
      {folder.Path("bad.yml"), "bad.yml: line 1: tls_server_config has no key_file"},
      {folder.Path("nocert.yml"), "the certificate (cert_file) " },
      {folder.Path("missing.yml"), "missing.yml cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Started as a plain Child, since Exporter would wait for a port that these runs never name.
    Child child({KORVANE_QUERY_PROGRAM, "exporter", "--listen", "127.0.0.1:0", "--web.config.file", c.file});
    EXPECT_EQ(child.WaitForExit(std::chrono::milliseconds(10000)), 2);
    EXPECT_NE(child.Err().find(c.messagePart), std::string::npos) << child.Err();
    EXPECT_EQ(child.Err().find("on port"), std::string::npos) << "it never serves";
  }
}

// Prometheus's answer to an instant query: the value of its one sample.
std::string PrometheusValue(uint16_t port, const std::string& query) {
  // Everything but letters and digits is percent-encoded, so braces, quotes and '=' cannot be
  // taken for parts of the URL: '{' becomes %7B. The loop variable is unsigned so that the escape
  // has two digits and fits the four bytes with its NUL.
  std::string encoded;
  for (unsigned char c : query) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", c);
    encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escape);
  }
  const Fetched result = Fetch(port, "/api/v1/query?query=" + encoded);
  if (result.status != 200) return "";
  // Parsing without exceptions gives a discarded value for bad JSON. This function is polled while
  // Prometheus is starting, so failures of any kind have to come back as an empty text and not end
  // the test.
  const nlohmann::json answer = nlohmann::json::parse(result.body, nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") return "";
  const nlohmann::json& samples = answer["data"]["result"];
  // A sample's value is a pair of the time and the number as text, so [1] is already a string such
  // as "1". No sample, or more than one, gives an empty text, so a query has to select exactly one
  // series.
  return samples.size() == 1 ? samples[0]["value"][1].get<std::string>() : "";
}

// Prometheus has to be told its port on the command line, whereas the exporter picks one and
// reports it. Binding to port 0 makes the system choose; getsockname tells the number, and the
// socket is closed so that Prometheus can bind to it.
uint16_t PortFromTheSystem() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(ExporterProgram, PrometheusScrapesItOverTlsWithAPassword) {
  if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is missing: tools/setup.sh installs it";
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl is missing: tools/setup.sh installs it";
  Folder folder;
  ASSERT_TRUE(MakeCertificate(folder, "server"));
  // Cost 10 is 32 times the work of the tests' usual 5, closer to a hash in real use, while each
  // scrape has one second to be answered.
  folder.Write("web.yml", WebConfigText("prometheus", Bcrypt("s3cret", "$2y$", 10)));
  Exporter exporter({"--web.config.file", folder.Path("web.yml"), "127.0.0.1:9"});
  ASSERT_NE(exporter.Port(), 0) << exporter.Process().Err();
  const std::string address = "127.0.0.1:" + std::to_string(exporter.Port());
  // The line end is there as an editor would leave it; Prometheus strips it from a password file.
  folder.Write("password", "s3cret\n");
  folder.Write("wrong", "guess\n");
  // Two jobs of the same target: the right password, and a wrong one.
  std::string config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
  // The word names both the job and the file with its password: korvane_password reads "password"
  // and korvane_wrong reads "wrong".
  for (const char* job : {"password", "wrong"}) {
    config += std::string("  - job_name: korvane_") + job + "\n    scheme: https\n    tls_config:\n      ca_file: " +
              folder.Path("server.crt") + "\n    basic_auth:\n      username: prometheus\n      password_file: " +
              folder.Path(job) + "\n    static_configs:\n      - targets: ['" + address + "']\n";
  }
  folder.Write("prometheus.yml", config);
  const uint16_t webPort = PortFromTheSystem();
  Child prometheus({"/usr/bin/prometheus", "--config.file=" + folder.Path("prometheus.yml"),
                    "--storage.tsdb.path=" + folder.Path("data"),
                    "--web.listen-address=127.0.0.1:" + std::to_string(webPort), "--log.level=warn"});
  ASSERT_TRUE(prometheus.Started());
  const bool scraped = WaitUntil(
      [&] {
        // The series up is Prometheus's own: 1 when the last scrape of the target worked, 0 when
        // it failed. Waiting for both means that each job has been tried at least once, so the
        // checks below do not pass merely because nothing has been scraped yet.
        return PrometheusValue(webPort, "up{job=\"korvane_password\"}") == "1" &&
               PrometheusValue(webPort, "up{job=\"korvane_wrong\"}") == "0";
      },
      std::chrono::milliseconds(30000));
  ASSERT_TRUE(scraped) << prometheus.Err() << exporter.Process().Err();
  EXPECT_EQ(PrometheusValue(webPort, "korvane_up{job=\"korvane_password\",server=\"127.0.0.1:9\"}"), "0");
  EXPECT_EQ(PrometheusValue(webPort, "korvane_query_build_info{job=\"korvane_password\"}"), "1");
  // Counting no series gives no sample and not 0, hence the empty text.
  EXPECT_EQ(PrometheusValue(webPort, "count(korvane_up{job=\"korvane_wrong\"})"), "") << "nothing behind a wrong password";
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The refusals are counted in the exporter and reach Prometheus only with a later scrape
        // by the job with the right password, so this needs a wait of its own.
        return PrometheusValue(webPort, "korvane_query_http_requests_total{job=\"korvane_password\",code=\"401\"} > 0") != "";
      },
      std::chrono::milliseconds(10000)))
      << "the refused scrapes are counted";
  prometheus.Signal(SIGTERM);
  // Lets Prometheus close its data in the folder before the folder is removed; if it takes longer,
  // the destructor kills it.
  prometheus.WaitForExit(std::chrono::milliseconds(10000));
}

// The web configuration that docs/monitoring.md shows is one it reads.
TEST(MonitoringDocs, TheWebConfigurationIsValid) {
  const std::string docs = ReadWhole(std::string(KORVANE_DOCS_DIR) + "/monitoring.md");
  // [\s\S] is used because a dot does not match line ends, and the lazy repeat stops at the
  // nearest closing fence instead of running on to the last one in the document.
  const std::regex yaml("```yaml\n([\\s\\S]*?)```");
  int found = 0;
  for (auto it = std::sregex_iterator(docs.begin(), docs.end(), yaml); it != std::sregex_iterator(); ++it) {
    const std::string block = (*it)[1];
    // YAML blocks that begin with anything else are other examples and are passed over. A web
    // configuration that opened with a comment line would be passed over too, and the count below
    // would then fail.
    if (block.rfind("tls_server_config:", 0) != 0 && block.rfind("basic_auth_users:", 0) != 0) continue;
    ++found;
    WebConfig config;
    std::string error;
    // Only the text is parsed, so the files it names need not exist.
    EXPECT_TRUE(ParseWebConfig(block, "/etc/korvane", &config, &error)) << error << "\n" << block;
    EXPECT_TRUE(config.HasTls());
    EXPECT_FALSE(config.users.empty());
  }
  // Without this count the test would pass with nothing checked if the document were missing or
  // the example gone. A second example in the document means changing the number.
  EXPECT_EQ(found, 1);
}

}  // namespace
