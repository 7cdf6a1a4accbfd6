// The exporter's TLS, with OpenSSL through Boost.Asio: one context made
// from the web configuration's tls_server_config, certificate and key
// loaded and checked when it is made, shared by every connection accepted
// while it is the current one (a reload makes a new one; connections keep
// the one they began with).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "WebConfig.h"

struct TlsContext {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

// Null, with the reason naming the file, when the certificate, the key or
// the client authorities cannot be used.
std::shared_ptr<TlsContext> MakeTlsContext(const TlsSettings& settings, std::string* error);
