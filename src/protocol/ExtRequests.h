// The two requests that clients send to the server: the header they start
// with, and the send over the host's link to the server.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"
#include "protocol/ExtPacket.h"

// Writes magic, type and this instance's HostLocalPlayerId into the first 8
// bytes of buffer.
void InitExtHeader(uint8_t* buffer, ExtMessageType type);

// Sends length bytes to the server over the host's link; what sendto
// returned, or 0 when nothing was sent (no data, no length, no link).
int32_t SendToServer(const uint8_t* data, uint32_t length);

// The IPv4 address of the server that the host's link sends to; false
// without a link or when its address is not IPv4.
bool FindServerAddress(SenderAddress* server);
