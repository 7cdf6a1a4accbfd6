// What changed between two answers of one server: the events that watch
// mode prints, one JSON object each, and that the status page shows as a
// server's last change. A pure function of the two answers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServerState.h"

// The events from previous to next, in this order: the server came up or
// went down, then its options, its status fields, the players who left
// and the players who joined. previous is null for a server not seen
// before; its first result is an "up" event with the whole answer, or a
// "down" one. While a server stays down nothing is reported; when it comes
// back, its "up" event carries the whole answer again instead of a
// difference to what it was before.
//
// Every event has "time" (RFC 3339, UTC: when next was final), "server",
// "entry" (when it was listed by a name) and "event": "up", "down",
// "options_changed", "status_changed", "player_joined" or "player_left".
std::vector<nlohmann::json> DetectChanges(const ServerState* previous, const ServerState& next);

// One event in a few words, for the status page ("Rook joined").
std::string DescribeChange(const nlohmann::json& event);
