// HTTP basic authentication against the bcrypt hashes of the web
// configuration, with the system's crypt. A right password is remembered,
// by a salted digest of the user, the hash and the password (never the
// password itself), so that a scraper that sends the same credentials on
// every scrape pays bcrypt once, not each time; a wrong one is never
// remembered. An unknown user costs as much as a known one. Only a few
// checks run bcrypt at once, so that a client that tries passwords as fast
// as it can holds no more than those threads: the others are told to come
// back, and remembered credentials are checked without waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

enum class AuthVerdict {
  Allowed,
  Refused,  // no credentials, or wrong ones: 401
  Busy,     // as many bcrypt checks as may run at once are running: 503
};

class BasicAuth {
 public:
  // users: name to bcrypt hash, as WebConfig reads them; none: every
  // request is allowed. hashingAtOnce: the bcrypt checks run at once.
  explicit BasicAuth(std::map<std::string, std::string> users, int hashingAtOnce = 2);

  bool Required() const { return !users_.empty(); }
  // authorization: the request's Authorization header, empty when none.
  AuthVerdict Check(const std::string& authorization);
  bool Allows(const std::string& authorization) { return Check(authorization) == AuthVerdict::Allowed; }
  // How many times bcrypt ran: what the remembered checks save.
  uint64_t HashesComputed() const { return hashes_.load(); }

  // The value of the WWW-Authenticate header of a refusal.
  static const char* Challenge() { return "Basic realm=\"korvane-query\", charset=\"UTF-8\""; }

 private:
  using Digest = std::array<uint8_t, 32>;
  Digest Remembered(const std::string& user, const std::string& hash, const std::string& password) const;
  bool HashMatches(const std::string& password, const std::string& hash);

  std::map<std::string, std::string> users_;
  uint8_t salt_[32];
  std::mutex lock_;
  std::set<Digest> allowed_;
  std::atomic<uint64_t> hashes_{0};
  const int hashingAtOnce_;
  std::atomic<int> hashing_{0};
};

// "Basic BASE64(user:password)" split into its user and password; false
// for another scheme or a bad encoding.
bool DecodeBasicCredentials(const std::string& authorization, std::string* user, std::string* password);
