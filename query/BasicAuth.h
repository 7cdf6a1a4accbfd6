// HTTP basic authentication against the bcrypt hashes of the web
// configuration, with the system's crypt. A right password is remembered,
// by a salted digest of the user, the hash and the password (never the
// password itself), so that a scraper that sends the same credentials on
// every scrape pays bcrypt once, not each time; a wrong one is never
// remembered. An unknown user costs as much as a known one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class BasicAuth {
 public:
  // users: name to bcrypt hash, as WebConfig reads them; none: every
  // request is allowed.
  explicit BasicAuth(std::map<std::string, std::string> users);

  bool Required() const { return !users_.empty(); }
  // authorization: the request's Authorization header, empty when none.
  bool Allows(const std::string& authorization);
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
};

// "Basic BASE64(user:password)" split into its user and password; false
// for another scheme or a bad encoding.
bool DecodeBasicCredentials(const std::string& authorization, std::string* user, std::string* password);
