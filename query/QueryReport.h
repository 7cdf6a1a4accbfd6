// What korvane-query prints: readable text, or one JSON object per server
// and line with stable field names. JSON carries names and texts exactly
// (its escapes hold control characters); the text replaces them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "QueryExchange.h"
#include "QueryList.h"

std::string OptionsText(uint32_t word);
std::string StatusText(const Exchange& exchange);
std::string PlayerFoundText(const Exchange& exchange);

nlohmann::json StatusJson(const Exchange& exchange);
nlohmann::json PlayerFoundJson(const Exchange& exchange);

// A list entry that names no server it could ask.
std::string BadEntryText(const ListEntry& entry, const std::string& error);
nlohmann::json BadEntryJson(const ListEntry& entry, const std::string& error);

// A text sent once to a server, answered by nothing; entry is the name the
// server was given by, empty when it was named by its address.
std::string SentText(const Endpoint& server, const std::string& entry, bool sent, size_t bytes,
                     const char* what);
nlohmann::json SentJson(const Endpoint& server, const std::string& entry, bool sent, size_t bytes);

// One JSON line: exact, and with nothing in it that steers a terminal.
std::string JsonLine(const nlohmann::json& object);
