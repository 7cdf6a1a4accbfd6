// What korvane-query prints: readable text, or one JSON object per server
// and line with stable field names.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "QueryExchange.h"

std::string OptionsText(uint32_t word);
std::string StatusText(const Exchange& exchange);
std::string PlayerFoundText(const Exchange& exchange);

nlohmann::json StatusJson(const Exchange& exchange);
nlohmann::json PlayerFoundJson(const Exchange& exchange);

// Whether the exchange ended in a well-formed answer of its kind.
bool IsGoodStatus(const Exchange& exchange);
bool IsGoodPlayerFound(const Exchange& exchange);
