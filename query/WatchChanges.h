// What changed between two answers of one server: the events that watch
// mode prints, one JSON object each, and that the status page shows as a
// server's last change. A pure function of the two answers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServerState.h"

// Names listed in one event unless watch --max-names says otherwise.
inline constexpr size_t kDefaultWatchNames = 32;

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
// "options_changed", "status_changed" or "players_changed". The players who
// joined and left between two answers are one event, however many they
// are, and no event lists more than maxNames names ("up" its players,
// "players_changed" those who joined and those who left): the rest are
// counted. So a server whose roster changes wholly every round still gives
// one line of bounded size a round for it.
std::vector<nlohmann::json> DetectChanges(const ServerState* previous, const ServerState& next,
                                          size_t maxNames = kDefaultWatchNames);

// One event in a few words, for the status page ("Rook joined", "Ivy and
// 3 more joined, Rook left").
std::string DescribeChange(const nlohmann::json& event);
