/*
 * Decides whether a request's Authorization header lets it in, with the cheap tests before the
 * costly one. Check splits the header into user and password, looks the user up and asks the set
 * of remembered digests; a miss, or an unknown user, takes one of the limited places for bcrypt,
 * and a match then enters the set. lock_ guards that set alone and the counters are atomics, so no
 * lock is held while bcrypt runs.
 */
#include "BasicAuth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// The checks remembered at most; past them the memory starts again.
constexpr size_t kMostRemembered = 256;

// A hash no password gives in practice, of the usual cost: what an
// unknown user's password is checked against, so that it takes as long.
constexpr const char* kNobodysHash = "$2y$10$bm9ib2R5J3MgcGFzc3dvce5oaodkSLwuFtFf57p0umvBO7Vz9wLim";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: no spaces or line breaks, and a length that is a multiple of four. On false, out may
// hold the groups decoded so far.
bool DecodeBase64(const std::string& text, std::string* out) {
  out->clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // Padding is taken only in the last two places of the last group, and counts as zero bits so
      // that the shifts below stay the same.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;  // '=' only at the very end
      values[k] = Base64Value(c);
      if (values[k] < 0) return false;
    }
    // Four values of 6 bits make 24 bits: "YTpi" is 24, 19, 41, 34, so 0x613A62, the bytes of
    // "a:b".
    const uint32_t word = (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
                          (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
    out->push_back(static_cast<char>(word >> 16));
    if (padding < 2) out->push_back(static_cast<char>((word >> 8) & 0xFF));
    if (padding < 1) out->push_back(static_cast<char>(word & 0xFF));
  }
  return true;
}

}  // namespace

// user and password are written only on success.
bool DecodeBasicCredentials(const std::string& authorization, std::string* user, std::string* password) {
  size_t start = 0;
  while (start < authorization.size() && authorization[start] == ' ') ++start;
  if (authorization.size() < start + 6 || strncasecmp(authorization.c_str() + start, "basic ", 6) != 0) return false;
  start += 6;
  while (start < authorization.size() && authorization[start] == ' ') ++start;
  size_t end = authorization.size();
  while (end > start && authorization[end - 1] == ' ') --end;
  std::string decoded;
  if (!DecodeBase64(authorization.substr(start, end - start), &decoded)) return false;
  // The first colon splits, so a password may hold colons: "a:b:c" is user "a" with password
  // "b:c".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

// A limit below 1 becomes 1; with 0, every check that needs bcrypt would be Busy.
BasicAuth::BasicAuth(std::map<std::string, std::string> users, int hashingAtOnce)
    : users_(std::move(users)), hashingAtOnce_(hashingAtOnce < 1 ? 1 : hashingAtOnce) {
  if (RAND_bytes(salt_, sizeof salt_) != 1) throw std::runtime_error("no random bytes for the checks' salt");
}

BasicAuth::Digest BasicAuth::Remembered(const std::string& user, const std::string& hash,
                                        const std::string& password) const {
  // Lengths first, so that no two different triples give the same bytes.
  std::string input(reinterpret_cast<const char*>(salt_), sizeof salt_);
  for (const std::string* part : {&user, &hash, &password}) {
    // User "ab" with hash "c" gives "2:ab1:c", while "a" with "bc" gives "1:a2:bc".
    input += std::to_string(part->size()) + ":";
    input += *part;
  }
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  OPENSSL_cleanse(input.data(), input.size());
  return digest;
}

bool BasicAuth::HashMatches(const std::string& password, const std::string& hash) {
  ++hashes_;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof *data);
  // The stored hash doubles as the setting: it carries the method, cost and salt, so the right
  // password gives back the same string.
  const char* computed = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  const bool matches = computed != nullptr && std::strlen(computed) == hash.size() &&
                       CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return matches;
}

AuthVerdict BasicAuth::Check(const std::string& authorization) {
  if (!Required()) return AuthVerdict::Allowed;
  std::string user;
  std::string password;
  if (!DecodeBasicCredentials(authorization, &user, &password)) return AuthVerdict::Refused;
  // A NUL would end the password early for crypt.
  if (password.find('\0') != std::string::npos) return AuthVerdict::Refused;
  const auto found = users_.find(user);
  const bool known = found != users_.end();
  Digest key{};
  if (known) {
    key = Remembered(user, found->second, password);
    std::lock_guard<std::mutex> guard(lock_);
    if (allowed_.count(key) != 0) return AuthVerdict::Allowed;
  }
  // Counting before comparing keeps two threads from both taking the last place: with a limit of
  // 2, a third sees 3, steps back and is Busy.
  if (++hashing_ > hashingAtOnce_) {
    --hashing_;
    return AuthVerdict::Busy;
  }
  // An unknown user's password is checked too, against a stand-in.
  const bool matches = HashMatches(password, known ? found->second : kNobodysHash) && known;
  --hashing_;
  OPENSSL_cleanse(password.data(), password.size());
  if (!matches) return AuthVerdict::Refused;
  std::lock_guard<std::mutex> guard(lock_);
  // Clearing everything costs each remembered user one more bcrypt run.
  if (allowed_.size() >= kMostRemembered) allowed_.clear();
  allowed_.insert(key);
  return AuthVerdict::Allowed;
}
