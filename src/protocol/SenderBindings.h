// Which source each client's player sends from. No host function gives a
// player's address, so the server learns it: the first request for a player
// binds the player's id to the datagram's source, and later requests for
// that player are carried out only when they come from there. A binding
// holds for the host object the id named when it was made: once the id
// names no object, or another one, that player has left.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"

inline constexpr uint32_t kSenderBindingCapacity = 256;

// Whether a request for playerId, whose host object is object (not null),
// may be carried out for sender; binds the id to sender when it is not bound
// yet and the sender is not bound to another present player. A binding
// whose player has left is dropped. Whether a bound player is still there
// is asked of the host outside the table's lock.
bool AcceptRequestSender(uint32_t playerId, const uint8_t* object, const SenderAddress& sender);

// Whether playerId is bound to sender, whatever object it was bound for.
// Asks nothing of the host.
bool IsBoundSender(uint32_t playerId, const SenderAddress& sender);

// Drops the binding of a player whose object is gone.
void ForgetPlayerSender(uint32_t playerId);

// The source bound to playerId while it names object; false when there is
// none.
bool FindPlayerSender(uint32_t playerId, const uint8_t* object, SenderAddress* sender);
