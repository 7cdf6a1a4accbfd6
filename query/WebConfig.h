// The exporter's web configuration file (--web.config.file), in the form
// that Prometheus's exporters share:
//
//   tls_server_config:
//     cert_file: server.crt        # PEM, the chain after the certificate
//     key_file: server.key         # PEM
//     client_auth_type: RequireAndVerifyClientCert   # optional
//     client_ca_file: clients.crt  # optional; with a type that verifies
//     min_version: TLS12           # optional (TLS10 .. TLS13; default TLS12)
//     max_version: TLS13           # optional
//   basic_auth_users:
//     prometheus: $2y$10$...       # bcrypt hashes only
//
// It is read with a small parser of the YAML this needs (block mappings,
// plain and quoted scalars, comments); anything else (a sequence, a flow
// collection, an anchor, a key it does not know) is refused with the line
// and the reason, never skipped. The reader touches no certificate: that
// is for the TLS context (TlsContext.h).
#pragma once

#include <map>
#include <string>

enum class ClientAuth {
  None,              // NoClientCert
  Request,           // RequestClientCert: asked for, not checked
  RequireAny,        // RequireAnyClientCert: required, not checked
  VerifyIfGiven,     // VerifyClientCertIfGiven
  RequireAndVerify,  // RequireAndVerifyClientCert
};

// TLS 1.0 .. 1.3 as 10 .. 13.
struct TlsSettings {
  std::string certFile;  // empty: no TLS
  std::string keyFile;
  ClientAuth clientAuth = ClientAuth::None;
  std::string clientCaFile;
  int minVersion = 12;
  int maxVersion = 13;
};

struct WebConfig {
  TlsSettings tls;
  std::map<std::string, std::string> users;  // user name to bcrypt hash; empty: no authentication

  bool HasTls() const { return !tls.certFile.empty(); }
};

// The largest file read, far above any real one.
constexpr size_t kMostWebConfigBytes = 1 << 20;

// text: the file's contents; directory: where relative file names are
// taken from (the file's own folder, as the other exporters do). False,
// with "line N: why" or a whole-file reason, when it is not a valid
// configuration.
bool ParseWebConfig(const std::string& text, const std::string& directory, WebConfig* config,
                    std::string* error);

// Reads and parses the file; the error names it.
bool ReadWebConfig(const std::string& path, WebConfig* config, std::string* error);
