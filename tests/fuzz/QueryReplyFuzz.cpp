// korvane-query's reading of what a server sends: any bytes of any length
// taken as a Challenge, an echoed answer, a status answer or a PlayerFound,
// and what the tool then prints of it. Input: the last bytes choose the
// kind asked for, the result's flags and the list entry's name (see
// Result below); the rest is the datagram.
//
// Checked on every input: a Challenge is exactly 16 bytes of type 10 and
// gives its cookie and nonce as sent; an echo is found only after an
// answer's exact length and gives its nonce; no datagram is both an echoed
// answer and a plain one; a status answer is taken exactly when it has the
// header, 72 + 18 n bytes with n at least 1 and every name ends inside its
// field, and what is taken gives the datagram back byte for byte; a
// PlayerFound is taken exactly at 22 bytes, its text up to its NUL.
// What is printed: every JSON line is one line of valid JSON with no
// control character in its bytes, the same from the fast roster writer as
// from the plain one, and carries each name and status text exactly (back
// in code page 437 they are the server's bytes); the text output is UTF-8
// with no control character but its line ends; the state that watch, the
// metrics and the page see has the roster's names in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "QueryExchange.h"
#include "QueryReport.h"
#include "QueryWire.h"
#include "ServerState.h"
#include "Survey.h"
#include "TextCodec.h"

namespace {

void Check(bool condition, const char* what) { fuzz::Check("query reply", condition, what); }

uint16_t U16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t U32(const uint8_t* at) { return static_cast<uint32_t>(U16(at)) | static_cast<uint32_t>(U16(at + 2)) << 16; }

bool HasHeader(const Bytes& d, ExtMessageType type) {
  return d.size() >= kExtHeaderSize && U16(d.data()) == ExtMagic && U16(d.data() + 2) == static_cast<uint16_t>(type);
}

bool IsStatusLength(size_t size) { return size >= 90 && (size - 72) % 18 == 0; }

// What the wire format says of each kind, written out from its description.
void CheckChallenge(const Bytes& d) {
  ChallengeReply challenge;
  const bool taken = DecodeChallenge(d.data(), d.size(), &challenge);
  Check(taken == (d.size() == 16 && HasHeader(d, ExtMessageType::Challenge)),
        "a Challenge taken that is not 16 bytes of type 10, or one refused that is");
  if (!taken) return;
  Check(std::memcmp(challenge.cookie.data(), d.data() + 4, 8) == 0, "a Challenge's cookie not as sent");
  Check(challenge.nonce == U32(d.data() + 12), "a Challenge's nonce not as sent");
}

void CheckEcho(const Bytes& d, ExtMessageType type) {
  size_t answerSize = 0;
  uint32_t nonce = 0;
  const bool split = SplitEcho(d.data(), d.size(), type, &answerSize, &nonce);
  const size_t before = d.size() >= 8 ? d.size() - 8 : 0;
  const bool length = d.size() >= 8 && (type == ExtMessageType::PlayerFound ? before == 22 : IsStatusLength(before));
  const bool magic = length && std::memcmp(d.data() + before, "KVC1", 4) == 0;
  Check(split == magic, "an echo found where there is none, or missed");
  if (!split) return;
  Check(answerSize == before, "an echo that does not take the last 8 bytes");
  Check(nonce == U32(d.data() + before + 4), "an echo's nonce not as sent");
}

bool NamesEnd(const Bytes& d) {
  for (size_t at = 72; at + 18 <= d.size(); at += 18) {
    if (std::memchr(d.data() + at + 2, 0, 16) == nullptr) return false;
  }
  return true;
}

bool CheckStatus(const Bytes& d, StatusReply* reply) {
  std::string error;
  const bool taken = DecodeStatusReply(d, reply, &error);
  const bool wellFormed = HasHeader(d, ExtMessageType::StatusQuery) && IsStatusLength(d.size()) && NamesEnd(d);
  Check(taken == wellFormed, "a status answer taken that is malformed, or a good one refused");
  Check(taken == error.empty(), "a refused status answer without its reason, or a taken one with one");
  if (!taken) return false;
  Check(reply->roster.size() == (d.size() - 72) / 18, "a roster of another size than the answer's");
  Bytes again = {0x3A, 0xF1, 0x03, 0x00};
  for (int shift = 0; shift < 32; shift += 8) again.push_back(static_cast<uint8_t>(reply->optionWord >> shift));
  again.insert(again.end(), reply->status.begin(), reply->status.end());
  for (const RosterEntry& entry : reply->roster) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    again.insert(again.end(), bytes, bytes + sizeof entry);
  }
  Check(again == d, "a status answer read otherwise than it was sent");
  return true;
}

bool CheckPlayerFound(const Bytes& d, PlayerFoundReply* reply) {
  std::string error;
  const bool taken = DecodePlayerFound(d, reply, &error);
  Check(taken == (HasHeader(d, ExtMessageType::PlayerFound) && d.size() == 22),
        "a PlayerFound taken that is not 22 bytes of type 6, or one refused that is");
  Check(taken == error.empty(), "a refused PlayerFound without its reason, or a taken one with one");
  if (!taken) return false;
  Check(reply->side == d[4] && reply->objectByte == d[5], "a PlayerFound's side or object not as sent");
  const auto* text = reinterpret_cast<const char*>(d.data() + 6);
  Check(reply->text == std::string(text, strnlen(text, 16)), "a PlayerFound's text not up to its NUL");
  return true;
}

// One JSON line: a single line, no control byte, valid JSON.
nlohmann::json CheckJsonLine(const std::string& line) {
  Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "a JSON line that is not one line");
  Check(!fuzz::HasControl(line.substr(0, line.size() - 1)), "a JSON line with a control character or no UTF-8");
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  Check(!parsed.is_discarded() && parsed.is_object(), "a JSON line that does not parse");
  return parsed;
}

// A name or text of the wire as JSON carries it: exact.
void CheckExact(const nlohmann::json& shown, const uint8_t* field, size_t size) {
  Check(shown.is_string(), "a name or text that is no JSON string");
  const std::string wire(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
  const auto back = Utf8ToCodePage437(shown.get<std::string>());
  Check(wire.empty() ? shown.get<std::string>().empty() : back && *back == wire,
        "a name or text that JSON does not carry exactly");
}

struct Result {
  ServerResult result;
  ListEntry entry;
  AnswerKind kind = AnswerKind::Status;
};

void CheckPrinted(Result& r, const Bytes& answer) {
  const ServerResult& result = r.result;
  const nlohmann::json extra = {{"time", Rfc3339(result.at)}, {"run", "0123abcd"}};
  nlohmann::json whole = ResultJson(result, r.kind);
  for (auto member = extra.begin(); member != extra.end(); ++member) whole[member.key()] = member.value();
  const std::string plain = JsonLine(whole);
  const std::string fast = ResultJsonLine(result, r.kind, extra);
  Check(fast == plain, "the fast roster writer's line differs from the plain one's");
  const nlohmann::json parsed = CheckJsonLine(fast);
  const bool answered = result.outcome == ServerOutcome::Answered;
  Check(parsed.value("answered", !answered) == answered, "a line that says otherwise whether it was answered");
  if (answered && r.kind == AnswerKind::Status) {
    const nlohmann::json& roster = parsed.at("roster");
    Check(roster.is_array() && roster.size() == result.status.roster.size(), "a roster line of another size");
    for (size_t i = 0; i < roster.size(); ++i) {
      CheckExact(roster[i].at("name"), answer.data() + 72 + 18 * i + 2, 16);
      Check(roster[i].at("side") == answer[72 + 18 * i] && roster[i].at("object_byte") == answer[72 + 18 * i + 1],
            "a roster entry's side or object not as sent");
    }
    for (const StatusField& field : kStatusFields) {
      if (field.kind != StatusFieldKind::Text) continue;
      CheckExact(parsed.at("status").at(StatusFieldName(field)), answer.data() + 8 + field.offset, 16);
    }
    const ServerState state = StateFromResult(result);
    Check(state.up && state.players.size() == roster.size(), "a state without the answer's roster");
    for (size_t i = 0; i < roster.size(); ++i) {
      Check(state.players[i] == roster[i].at("name").get<std::string>(), "a state's names not the roster's");
    }
  }
  if (answered && r.kind == AnswerKind::PlayerFound) {
    CheckExact(parsed.at("found").at("text"), answer.data() + 6, 16);
  }
  const std::string text = ResultText(result, r.kind);
  Check(!fuzz::HasControl(text, "\n"), "text output with a control character or no UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Result r;
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const uint16_t port = input.ConsumeIntegral<uint16_t>();
  std::string host = input.ConsumeRandomLengthString(24);
  const Bytes datagram = input.ConsumeRemainingBytes<uint8_t>();

  CheckChallenge(datagram);
  CheckEcho(datagram, ExtMessageType::StatusQuery);
  CheckEcho(datagram, ExtMessageType::PlayerFound);
  StatusReply status;
  PlayerFoundReply player;
  const bool isStatus = CheckStatus(datagram, &status);
  const bool isPlayer = CheckPlayerFound(datagram, &player);
  size_t answerSize = 0;
  uint32_t nonce = 0;
  std::string error;
  Check(IsWellFormedAnswer(AnswerKind::Status, datagram, &error) == isStatus, "status answers told apart otherwise");
  Check(IsWellFormedAnswer(AnswerKind::PlayerFound, datagram, &error) == isPlayer,
        "PlayerFound answers told apart otherwise");
  Check(!(isStatus && SplitEcho(datagram.data(), datagram.size(), ExtMessageType::StatusQuery, &answerSize, &nonce)),
        "a status answer that is also one with the echo");
  Check(!(isPlayer && SplitEcho(datagram.data(), datagram.size(), ExtMessageType::PlayerFound, &answerSize, &nonce)),
        "a PlayerFound that is also one with the echo");

  // The result a survey makes of it: the answer is the datagram less its
  // echo, if it has one.
  r.kind = (flags & 1) != 0 ? AnswerKind::PlayerFound : AnswerKind::Status;
  const ExtMessageType type = r.kind == AnswerKind::Status ? ExtMessageType::StatusQuery : ExtMessageType::PlayerFound;
  const bool echoed = SplitEcho(datagram.data(), datagram.size(), type, &answerSize, &nonce);
  const Bytes answer(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(echoed ? answerSize : datagram.size()));
  ServerResult& result = r.result;
  result.server = {0x7F000001u + (flags >> 5), port};
  if (IsHostName(host)) result.name = host + ":" + std::to_string(port);
  result.attempts = 1 + ((flags >> 1) & 3);
  result.rttMs = static_cast<double>(port) / 7;
  result.elapsedMs = result.rttMs * result.attempts;
  result.echoed = echoed;
  result.challenged = (flags & 8) != 0;
  result.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000LL + port * 997LL));
  r.entry = {result.name.empty() ? host : result.name, "list.txt"};
  result.entry = &r.entry;
  const bool taken = r.kind == AnswerKind::Status ? DecodeStatusReply(answer, &result.status, &error)
                                                  : DecodePlayerFound(answer, &result.player, &error);
  if (taken) {
    result.outcome = ServerOutcome::Answered;
    result.answer = answer;
  } else if ((flags & 0x80) != 0) {
    // A list entry that names no server, printed as written.
    result.outcome = ServerOutcome::BadEntry;
    r.entry.text = host;
    result.error = "\"" + host + "\" is not HOST:PORT";
  } else {
    // What the survey says of a server that sent only this.
    result.outcome = (flags & 16) != 0 ? ServerOutcome::BadAnswer : ServerOutcome::NoAnswer;
    result.error = error;
    result.badDatagrams = 1;
  }
  CheckPrinted(r, answer);
  return 0;
}
