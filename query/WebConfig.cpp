/*
 * Turns the text of a web configuration into TLS settings and basic-authentication users in two
 * passes. ParseTree goes through the text line by line, with ParseEntry, ParseValue and
 * ParseQuoted for what a line holds, and builds a tree of mappings without knowing what a key
 * means. ReadTls and ReadUsers then walk that tree and check names, values and how settings
 * combine. A step that refuses something sets *error and returns false, and its callers stop
 * there, so one error is reported. Nodes keep their line so that the second pass can still say
 * where a bad value stands.
 */
#include "WebConfig.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace {

// One node of the YAML subset: a scalar (perhaps null) or a mapping.
struct Node {
  int line = 0;
  bool isMap = false;
  // A node starts as null and stays so when ParseValue finds no value. ParseTree clears this when
  // deeper lines turn the node into a mapping, so a node is null, a scalar or a mapping.
  bool isNull = true;
  std::string scalar;
  // Each entry has its own allocation because ParseTree holds pointers to nodes while their
  // parents' vectors still grow; entries stored by value would move. It also lets Node contain
  // itself, as unique_ptr accepts a type that is not complete yet.
  std::vector<std::unique_ptr<std::pair<std::string, Node>>> entries;  // in file order
};

std::string At(int line, const std::string& why) { return "line " + std::to_string(line) + ": " + why; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimRight(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return text.substr(0, end);
}

// A quoted scalar at text[start]; *end is just past its closing quote.
bool ParseQuoted(const std::string& text, size_t start, int line, std::string* value, size_t* end,
                 std::string* error) {
  const char quote = text[start];
  value->clear();
  for (size_t i = start + 1; i < text.size(); ++i) {
    const char c = text[i];
    // Single quotes know one escape, the doubled quote: 'it''s' gives it's. A backslash is an
    // ordinary character there.
    if (quote == '\'' && c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        *value += '\'';
        ++i;
        continue;
      }
      *end = i + 1;
      return true;
    }
    if (quote == '"' && c == '"') {
      *end = i + 1;
      return true;
    }
    if (quote == '"' && c == '\\') {
      // A backslash as the last character has nothing to escape, so the text is unclosed and gets
      // the error below the loop.
      if (i + 1 >= text.size()) break;
      const char next = text[++i];
      switch (next) {
        case '\\': *value += '\\'; break;
        case '"': *value += '"'; break;
        case '/': *value += '/'; break;
        case 'n': *value += '\n'; break;
        case 't': *value += '\t'; break;
        default:
          *error = At(line, std::string("the escape \\") + next + " is not one this file takes (\\\\ \\\" \\/ \\n \\t)");
          return false;
      }
      continue;
    }
    *value += c;
  }
  *error = At(line, "a quoted text runs past the end of its line (a text is on one line)");
  return false;
}

// What is left after a value: nothing, blanks, or a comment.
bool OnlyCommentAfter(const std::string& text, size_t from, int line, std::string* error) {
  size_t i = from;
  while (i < text.size() && IsBlank(text[i])) ++i;
  // A '#' opens a comment only after a blank, hence i > from: "a" # note passes, "a"# note is
  // refused.
  if (i == text.size() || (text[i] == '#' && i > from)) return true;
  *error = At(line, "something follows the quoted text: \"" + text.substr(from) + "\"");
  return false;
}

// A value after "key:", comment and blanks included.
bool ParseValue(const std::string& rest, int line, Node* node, std::string* error) {
  size_t start = 0;
  while (start < rest.size() && IsBlank(rest[start])) ++start;
  // The node is left null here. The caller cannot tell yet whether the key is empty or heads a
  // mapping; the next line with content decides.
  if (start == rest.size() || rest[start] == '#') return true;  // null, or a mapping below
  const char first = rest[start];
  if (first == '"' || first == '\'') {
    size_t end = 0;
    if (!ParseQuoted(rest, start, line, &node->scalar, &end, error)) return false;
    if (!OnlyCommentAfter(rest, end, line, error)) return false;
    // A quoted text is never null, even when it is "" or "null", so no mapping can follow below
    // it.
    node->isNull = false;
    return true;
  }
  struct Refused {
    const char* starts;
    const char* what;
  };
  static const Refused kRefused[] = {
      {"[{", "flow collections ([...] and {...})"}, {"&*", "anchors and aliases"}, {"!", "tags"},
      {"|>", "block texts"},         {"-", "sequences"},   {"%@`?", "reserved"},
  };
  for (const Refused& refused : kRefused) {
    // A '-' is refused only when it stands alone or before a blank, as a sequence item would. -5
    // goes on as a plain value.
    if (std::string(refused.starts).find(first) != std::string::npos &&
        (first != '-' || start + 1 == rest.size() || IsBlank(rest[start + 1]))) {
      *error = At(line, std::string("a value starting with '") + first + "' (" + refused.what +
                            ") is not taken in this file; quote it if it is a text");
      return false;
    }
  }
  std::string value = rest.substr(start);
  const size_t comment = value.find(" #");
  const size_t tabComment = value.find("\t#");
  // npos is the largest size_t, so the minimum is the earlier of the two comment marks, or npos
  // when there is neither. A '#' without a blank before it stays in the value: a#b is kept whole.
  const size_t cut = std::min(comment, tabComment);
  if (cut != std::string::npos) value = value.substr(0, cut);
  value = TrimRight(value);
  // back() is valid here: the value begins with a character that is neither a blank nor '#', so
  // cutting and trimming leave at least that one. A colon inside is fine, as in 10:30, but "a: b"
  // would look like a second key on the line.
  if (value.find(": ") != std::string::npos || value.back() == ':') {
    *error = At(line, "a value holds \": \" or ends with ':'; quote it if it is a text");
    return false;
  }
  if (value == "~" || value == "null" || value == "Null" || value == "NULL") return true;
  node->scalar = value;
  node->isNull = false;
  return true;
}

// "key: value" or "key:" of one line, its indentation already taken.
bool ParseEntry(const std::string& text, int line, std::string* key, Node* node, std::string* error) {
  size_t afterKey = 0;
  // ParseTree passes no empty line, so text[0] exists.
  if (text[0] == '"' || text[0] == '\'') {
    if (!ParseQuoted(text, 0, line, key, &afterKey, error)) return false;
    if (afterKey >= text.size() || text[afterKey] != ':') {
      *error = At(line, "a quoted key is not followed by ':'");
      return false;
    }
  } else {
    size_t colon = text.find(':');
    // Only a colon before a blank or at the end of the line ends a plain key. In "a:b: c" the
    // first colon is followed by 'b', so the key is "a:b" and the value "c".
    while (colon != std::string::npos && colon + 1 < text.size() && !IsBlank(text[colon + 1])) {
      colon = text.find(':', colon + 1);
    }
    if (colon == std::string::npos) {
      *error = At(line, "expected KEY: VALUE, got \"" + text + "\"");
      return false;
    }
    *key = TrimRight(text.substr(0, colon));
    afterKey = colon;
    if (key->empty()) {
      *error = At(line, "a key is empty");
      return false;
    }
  }
  node->line = line;
  // When the colon is the last character, afterKey + 1 equals the size; substr then gives an empty
  // rest, which ParseValue takes as null.
  return ParseValue(text.substr(afterKey + 1), line, node, error);
}

// The whole text as a tree of mappings.
bool ParseTree(const std::string& text, Node* root, std::string* error) {
  if (text.size() > kMostWebConfigBytes) {
    *error = "larger than " + std::to_string(kMostWebConfigBytes) + " bytes";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    *error = "not a text file (it holds a NUL byte)";
    return false;
  }
  root->isMap = true;
  root->isNull = false;
  struct Open {
    int indent;
    Node* node;
  };
  // The mappings that enclose the current line, outermost first, each with the column of its keys.
  // Indents grow strictly from one element to the next, and the root at 0 is never popped because
  // no line has a smaller indent.
  std::vector<Open> open = {{0, root}};  // the top level starts in the first column
  Node* pending = nullptr;  // the last key without a value: a mapping may follow
  int pendingIndent = 0;
  bool seenContent = false;
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first key.
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 0;
  // With <=, a text that ends in a newline gives one more, empty line, which is skipped. Without a
  // final newline, start ends at size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    start = end + 1;
    ++line;
    // Drops the carriage return of a CRLF line end; TrimRight takes only spaces and tabs and would
    // leave it in the value.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    const std::string content = TrimRight(raw.substr(indent));
    // This comes before the tab check, so a line of tabs alone counts as blank and is not refused.
    if (content.empty() || content[0] == '#') continue;
    if (content[0] == '\t') {
      *error = At(line, "a tab indents this line; YAML indents with spaces");
      return false;
    }
    if (!seenContent && indent == 0 && content == "---") {
      seenContent = true;
      continue;
    }
    seenContent = true;
    if (content == "---" || content == "...") {
      *error = At(line, "one document only (no \"---\" or \"...\" after the start)");
      return false;
    }
    if (content == "-" || content.compare(0, 2, "- ") == 0 || content[0] == '?') {
      *error = At(line, "sequences (- items) and complex keys (?) are not used in this file");
      return false;
    }
    // The size limit at the top keeps the indent well within an int.
    const int here = static_cast<int>(indent);
    // The first deeper line after a key without a value opens that key's mapping and sets its
    // column. This must happen before the levels are matched below, or the line would fit none of
    // them.
    if (pending != nullptr && here > pendingIndent) {
      pending->isMap = true;
      pending->isNull = false;
      open.push_back({here, pending});
    }
    pending = nullptr;
    while (open.back().indent > here) open.pop_back();
    if (open.back().indent != here) {
      *error = At(line, "its indentation matches no mapping above it");
      return false;
    }
    auto entry = std::make_unique<std::pair<std::string, Node>>();
    if (!ParseEntry(content, line, &entry->first, &entry->second, error)) return false;
    Node* parent = open.back().node;
    // Keys are compared after unquoting, so "a" and a are the same key. Later code relies on each
    // key occurring once in its mapping.
    for (const auto& existing : parent->entries) {
      if (existing->first == entry->first) {
        *error = At(line, "\"" + entry->first + "\" is given twice (first on line " +
                              std::to_string(existing->second.line) + ")");
        return false;
      }
    }
    if (entry->second.isNull) {
      // The pointer outlives the move of entry below: the move hands over ownership, and the node
      // stays where it is.
      pending = &entry->second;
      pendingIndent = here;
    }
    parent->entries.push_back(std::move(entry));
  }
  return true;
}

// A mapping, or null taken as an empty one.
bool ExpectMapping(const Node& node, const std::string& name, std::string* error) {
  if (node.isMap || node.isNull) return true;
  *error = At(node.line, name + " is a mapping of settings, one a line below it, not \"" + node.scalar + "\"");
  return false;
}

// Null becomes an empty text and is not refused here. The callers treat it as missing: ReadTls for
// the file names, the lookups and the hash check because nothing empty matches.
bool ExpectText(const Node& node, const std::string& name, std::string* value, std::string* error) {
  if (node.isMap) {
    *error = At(node.line, name + " is one value, not a mapping");
    return false;
  }
  *value = node.isNull ? std::string() : node.scalar;
  return true;
}

// Names must match exactly, case included. The numbers rise with the version, so ReadTls can
// compare the two limits directly.
bool TlsVersion(const Node& node, const std::string& name, int* version, std::string* error) {
  std::string text;
  if (!ExpectText(node, name, &text, error)) return false;
  static const std::pair<const char*, int> kVersions[] = {{"TLS10", 10}, {"TLS11", 11}, {"TLS12", 12}, {"TLS13", 13}};
  for (const auto& known : kVersions) {
    if (text == known.first) {
      *version = known.second;
      return true;
    }
  }
  *error = At(node.line, name + " \"" + text + "\" is none of TLS10, TLS11, TLS12, TLS13");
  return false;
}

bool ClientAuthType(const Node& node, ClientAuth* type, std::string* error) {
  std::string text;
  if (!ExpectText(node, "client_auth_type", &text, error)) return false;
  static const std::pair<const char*, ClientAuth> kTypes[] = {
      {"NoClientCert", ClientAuth::None},
      {"RequestClientCert", ClientAuth::Request},
      {"RequireAnyClientCert", ClientAuth::RequireAny},
      {"VerifyClientCertIfGiven", ClientAuth::VerifyIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerify},
  };
  for (const auto& known : kTypes) {
    if (text == known.first) {
      *type = known.second;
      return true;
    }
  }
  *error = At(node.line, "client_auth_type \"" + text +
                             "\" is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                             "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
  return false;
}

// An absolute name, and an empty one, is returned as it is, so an optional file that was not given
// stays empty. With directory /etc/q, server.crt becomes /etc/q/server.crt.
std::string InDirectory(const std::string& directory, const std::string& file) {
  if (file.empty() || file[0] == '/' || directory.empty()) return file;
#if defined(_WIN32)
  if (file.size() > 1 && (file[1] == ':' || file[0] == '\\')) return file;
#endif
  return directory + "/" + file;
}

bool ReadTls(const Node& section, const std::string& directory, TlsSettings* tls, std::string* error) {
  if (!ExpectMapping(section, "tls_server_config", error)) return false;
  bool anySetting = false;
  int line = section.line;
  for (const auto& entry : section.entries) {
    const std::string& key = entry->first;
    const Node& value = entry->second;
    anySetting = true;
    // Stays false for an unknown key, so that branch needs only to set the error.
    bool ok = false;
    if (key == "cert_file") {
      ok = ExpectText(value, key, &tls->certFile, error);
    } else if (key == "key_file") {
      ok = ExpectText(value, key, &tls->keyFile, error);
    } else if (key == "client_ca_file") {
      ok = ExpectText(value, key, &tls->clientCaFile, error);
    } else if (key == "client_auth_type") {
      ok = ClientAuthType(value, &tls->clientAuth, error);
    } else if (key == "min_version") {
      ok = TlsVersion(value, key, &tls->minVersion, error);
    } else if (key == "max_version") {
      ok = TlsVersion(value, key, &tls->maxVersion, error);
    } else {
      *error = At(value.line, "\"" + key +
                                  "\" is not a setting of tls_server_config that korvane-query takes (it takes "
                                  "cert_file, key_file, client_auth_type, client_ca_file, min_version, "
                                  "max_version)");
    }
    if (!ok) return false;
  }
  // An empty section is accepted and leaves certFile empty, which means no TLS.
  if (!anySetting) return true;
  if (tls->certFile.empty() || tls->keyFile.empty()) {
    *error = At(line, std::string("tls_server_config has no ") + (tls->certFile.empty() ? "cert_file" : "key_file") +
                          " (TLS needs both, the certificate and its key)");
    return false;
  }
  // Defaults take part too: max_version TLS11 alone is refused, since min_version is then still
  // 12.
  if (tls->minVersion > tls->maxVersion) {
    *error = At(line, "min_version is above max_version");
    return false;
  }
  const bool verifies =
      tls->clientAuth == ClientAuth::VerifyIfGiven || tls->clientAuth == ClientAuth::RequireAndVerify;
  if (verifies && tls->clientCaFile.empty()) {
    *error = At(line, "client_auth_type verifies client certificates: client_ca_file names the authorities to verify them by");
    return false;
  }
  if (!verifies && !tls->clientCaFile.empty()) {
    *error = At(line,
                "client_ca_file is given but client_auth_type does not verify client certificates "
                "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
    return false;
  }
  // Names are resolved last, after the checks above have looked for empty ones.
  tls->certFile = InDirectory(directory, tls->certFile);
  tls->keyFile = InDirectory(directory, tls->keyFile);
  tls->clientCaFile = InDirectory(directory, tls->clientCaFile);
  return true;
}

// $2a$, $2b$ or $2y$, a cost of two digits, and 53 characters of salt and hash.
bool IsBcryptHash(const std::string& hash) {
  // In $2y$10$... the dollar signs are at 0, 3 and 6, the cost is at 4 and 5, and the 53
  // characters start at 7, which makes 60.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // The digit test still lets 00 to 39 through; bcrypt's cost runs from 4 to 31.
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < hash.size(); ++i) {
    const char c = hash[i];
    const bool inAlphabet =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!inAlphabet) return false;
  }
  return true;
}

bool ReadUsers(const Node& section, std::map<std::string, std::string>* users, std::string* error) {
  if (!ExpectMapping(section, "basic_auth_users", error)) return false;
  for (const auto& entry : section.entries) {
    const std::string& user = entry->first;
    std::string hash;
    if (!ExpectText(entry->second, "the password of \"" + user + "\"", &hash, error)) return false;
    if (user.find(':') != std::string::npos) {
      *error = At(entry->second.line, "a user name cannot hold ':' (basic authentication ends the name there)");
      return false;
    }
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and taken for
    // control characters.
    for (unsigned char c : user) {
      if (c < 0x20 || c == 0x7F) {
        *error = At(entry->second.line, "a user name holds a control character");
        return false;
      }
    }
    // The message names the user but does not repeat the value, which may be a password in plain
    // text.
    if (!IsBcryptHash(hash)) {
      *error = At(entry->second.line, "the password of \"" + user +
                                          "\" is not a bcrypt hash ($2y$, $2b$ or $2a$, 60 characters); make one "
                                          "with htpasswd -nBC 10 \"\" | tr -d ':\\n'");
      return false;
    }
    (*users)[user] = hash;
  }
  return true;
}

}  // namespace

bool ParseWebConfig(const std::string& text, const std::string& directory, WebConfig* config,
                    std::string* error) {
  Node root;
  if (!ParseTree(text, &root, error)) return false;
  // Filled apart from *config, which is assigned only after every section has passed; on failure
  // the caller's configuration is unchanged. A text without entries gives the defaults: no TLS and
  // no users.
  WebConfig parsed;
  for (const auto& entry : root.entries) {
    const std::string& key = entry->first;
    bool ok = false;
    if (key == "tls_server_config") {
      ok = ReadTls(entry->second, directory, &parsed.tls, error);
    } else if (key == "basic_auth_users") {
      ok = ReadUsers(entry->second, &parsed.users, error);
    } else if (key == "http_server_config") {
      *error = At(entry->second.line,
                  "http_server_config (HTTP/2, response headers) is not supported by korvane-query: it serves "
                  "HTTP/1.1 and its own headers");
    } else {
      *error = At(entry->second.line, "\"" + key +
                                          "\" is not a section korvane-query knows (it takes tls_server_config "
                                          "and basic_auth_users)");
    }
    if (!ok) return false;
  }
  *config = std::move(parsed);
  return true;
}

bool ReadWebConfig(const std::string& path, WebConfig* config, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "the web configuration " + path + " cannot be read";
    return false;
  }
  std::string text;
  char buffer[65536];
  // The last, shorter block makes read() fail but still has a count, so gcount() keeps its bytes
  // from being lost.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
    // One byte above the limit is enough for ParseTree to refuse the text as too large, so the
    // rest is not read.
    if (text.size() > kMostWebConfigBytes) break;
  }
  if (file.bad()) {
    *error = "the web configuration " + path + " cannot be read";
    return false;
  }
  const size_t slash = path.find_last_of("/\\");
  // For /web.yml the slash is at 0 and is kept, giving "/" rather than an empty directory. A path
  // without a slash gives an empty one, and file names then stay as written.
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  std::string why;
  if (!ParseWebConfig(text, directory, config, &why)) {
    *error = "the web configuration " + path + ": " + why;
    return false;
  }
  return true;
}
