// What korvane-query prints: readable text, or one JSON object per server
// and line with stable field names. JSON carries names and texts exactly
// (its escapes hold control characters); the text replaces them.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "TextCodec.h"

#include "QueryList.h"
#include "Survey.h"

std::string OptionsText(uint32_t word);

// One server's result of a survey, as text (a few lines) or as one JSON
// object, whatever its outcome.
std::string ResultText(const ServerResult& result, AnswerKind kind);
nlohmann::json ResultJson(const ServerResult& result, AnswerKind kind);

// The short result that scripts can switch on: "answered" ("found"), "no
// answer", "bad answer", "unreachable", "bad entry", "unresolved".
const char* ResultWord(const ServerResult& result, AnswerKind kind);

// A roster name or status text of the wire (NameCodePage) as UTF-8.
std::string RosterName(const RosterEntry& entry, Controls controls);
std::string StatusFieldName(const StatusField& field);
std::string StatusString(const StatusReply& reply, const StatusField& field, Controls controls);
uint32_t StatusNumber(const StatusReply& reply, const StatusField& field);

// A list entry that names no server it could ask.
std::string BadEntryText(const ListEntry& entry, const std::string& error);
nlohmann::json BadEntryJson(const ListEntry& entry, const std::string& error);

// A moment as RFC 3339 in UTC, to the millisecond: 2026-12-25T09:07:18.123Z.
std::string Rfc3339(std::chrono::system_clock::time_point at);

// A text sent once to a server, answered by nothing; entry is the name the
// server was given by, empty when it was named by its address.
std::string SentText(const Endpoint& server, const std::string& entry, bool sent, size_t bytes,
                     const char* what);
nlohmann::json SentJson(const Endpoint& server, const std::string& entry, bool sent, size_t bytes);

// One JSON line: exact, and with nothing in it that steers a terminal.
std::string JsonLine(const nlohmann::json& object);

// JsonLine of ResultJson with the members of extra added: the same bytes,
// made faster for large rosters.
std::string ResultJsonLine(const ServerResult& result, AnswerKind kind, const nlohmann::json& extra);
