// What the receive hook does with each extension packet. Each handler reads
// the packet within its received bytes, checks its own gates and may answer
// the sender from the packet's buffer.
#pragma once

#include "protocol/ExtDatagram.h"

// Requests of clients to the server.
void HandleRollRequest(ExtDatagram& packet);
void HandleTrapRequest(ExtDatagram& packet);
void HandleRollDone(const ExtDatagram& packet);

// Queries of query tools, answered by the server.
void HandleStatusQuery(ExtDatagram& packet);
void HandleFindPlayer(ExtDatagram& packet);

// Text messages.
void HandleShowTextIfEnabled(const ExtDatagram& packet);
void HandleShowText(const ExtDatagram& packet);
void HandleTextForPlayer(ExtDatagram& packet);
