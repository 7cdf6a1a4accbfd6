/*
 * Builds a server-side OpenSSL context from the TLS settings. MakeTlsContext goes through options,
 * protocol range, certificate, key and client authentication in turn and stops at the first step
 * that fails, returning null with a message. Reason words that message from OpenSSL's per-thread
 * error queue, so the queue is emptied before the work starts and after it ends.
 */
#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// OpenSSL's own words for the last failure, or the error code's.
std::string Reason(const boost::system::error_code& code) {
  // The queue often says more than the Boost code, so it comes first; the code's own message
  // serves when the queue is empty. Callers without a code pass an empty one.
  const unsigned long last = ERR_peek_last_error();
  std::string reason;
  if (last != 0) {
    char text[256];
    ERR_error_string_n(last, text, sizeof text);
    const char* lib = ERR_lib_error_string(last);
    const char* why = ERR_reason_error_string(last);
    reason = why != nullptr ? std::string(why) + (lib != nullptr ? std::string(" (") + lib + ")" : "") : text;
  } else {
    reason = code.message();
  }
  // Leftover entries could be taken for the cause of a later, unrelated failure on this thread.
  ERR_clear_error();
  return reason;
}

int ProtocolVersion(int version) {
  switch (version) {
    case 10: return TLS1_VERSION;
    case 11: return TLS1_1_VERSION;
    case 12: return TLS1_2_VERSION;
    // Numbers other than 10, 11 and 12 all mean TLS 1.3.
    default: return TLS1_3_VERSION;
  }
}

// Client certificates asked for but taken as they come.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

std::shared_ptr<TlsContext> MakeTlsContext(const TlsSettings& settings, std::string* error) {
  namespace ssl = boost::asio::ssl;
  ERR_clear_error();
  auto tls = std::make_shared<TlsContext>();
  ssl::context& context = tls->context;
  SSL_CTX* native = context.native_handle();
  context.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                      ssl::context::single_dh_use);
  // A client may not make the server renegotiate (each costs the server a
  // handshake); the server picks the cipher.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // OpenSSL needs a session context to resume sessions when client certificates are asked for. The
  // length passed below leaves out the closing NUL.
  static const unsigned char kSessionContext[] = "korvane-query";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_set_min_proto_version(native, ProtocolVersion(settings.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(native, ProtocolVersion(settings.maxVersion)) != 1) {
    *error = "TLS versions " + std::to_string(settings.minVersion) + " to " + std::to_string(settings.maxVersion) +
             " are not available: " + Reason({});
    return nullptr;
  }
  boost::system::error_code code;
  context.use_certificate_chain_file(settings.certFile, code);
  if (code) {
    *error = "the certificate (cert_file) " + settings.certFile + " cannot be used: " + Reason(code);
    return nullptr;
  }
  context.use_private_key_file(settings.keyFile, ssl::context::pem, code);
  if (code) {
    *error = "the key (key_file) " + settings.keyFile + " cannot be used: " + Reason(code);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    *error = "the key " + settings.keyFile + " is not the certificate's: " + Reason({});
    return nullptr;
  }
  switch (settings.clientAuth) {
    case ClientAuth::None:
      // No certificate is requested from the client.
      SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::Request:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, AcceptAnyCertificate);
      break;
    case ClientAuth::RequireAny:
      // The added flag fails the handshake of a client that sends no certificate; the callback
      // still accepts whichever one is sent.
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
      break;
    case ClientAuth::VerifyIfGiven:
    case ClientAuth::RequireAndVerify: {
      context.load_verify_file(settings.clientCaFile, code);
      // The file is read twice for two uses: the first load gives the authorities to verify
      // against, this one the names sent to clients so that they can choose a matching
      // certificate.
      STACK_OF(X509_NAME)* names = code ? nullptr : SSL_load_client_CA_file(settings.clientCaFile.c_str());
      if (code || names == nullptr) {
        *error = "the client authorities (client_ca_file) " + settings.clientCaFile + " cannot be used: " + Reason(code);
        return nullptr;
      }
      // The context takes ownership of the names, so they are not freed here.
      SSL_CTX_set_client_CA_list(native, names);
      const int mode = settings.clientAuth == ClientAuth::RequireAndVerify
                           ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                           : SSL_VERIFY_PEER;
      // Without a callback OpenSSL's own verdict on the chain stands. VerifyIfGiven still lets in
      // a client without a certificate, but not one whose certificate fails.
      SSL_CTX_set_verify(native, mode, nullptr);
      break;
    }
  }
  ERR_clear_error();
  return tls;
}
