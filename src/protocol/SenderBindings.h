// Which source each client's player sends from. No host function gives a
// player's address, so the server learns it: the first request for a player
// binds the player's id to the datagram's source, and later requests for
// that player are carried out only when they come from there. A binding
// holds for the host object the id named when it was made: once the id
// names no object, or another one, that player has left.
//
// Players belong to the machine that proves it. A request whose source
// proved its address (a valid cookie) makes a validated binding: it takes
// the player over from a binding that an unproven source made, and it is
// never taken by an unproven request, nor by another proven source while
// the player is present and the binding carries its requests; one that has
// carried none for 30 s may be taken by another proven source. Requests
// for a validated binding's player are taken only with proof. An unproven
// request binds only a player with no binding, as before the proof. A
// source speaks for one present player, but a proven source is not held
// back by what an unproven request bound to its address.
//
// A cookie proves an address, not a player, and no host function tells
// which address plays which player: so that one address cannot sweep the
// server's players with a port and a cookie each, at most 4 present
// players are bound to one IPv4 address and at most 16 to one /24,
// whatever the cookies; a request that would bind one more is refused.
//
// Each binding has an allowance of its own for its requests: a burst of
// 20, then 10 a second, more than a wheel can roll.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"
#include "protocol/SourceProof.h"

inline constexpr uint32_t kSenderBindingCapacity = 256;

// Whether a request for playerId, whose host object is object (not null),
// may be carried out for sender; binds the id to sender when it is not bound
// yet and the sender is not bound to another present player. A binding
// whose player has left is dropped. Whether a bound player is still there
// is asked of the host outside the table's lock.
// A new binding has drawn one request from its allowance.
bool AcceptRequestSender(uint32_t playerId, const uint8_t* object, const SenderAddress& sender,
                         SourceProven proven = SourceProven::No);

enum class BindingDraw : uint8_t {
  NotBound,  // the player is not bound to sender
  Drawn,     // one request taken from the binding's allowance
  Refused,   // bound to sender, but spent, or validated and asked without proof
};

// For a request for playerId from sender: takes one request from the
// allowance of the player's binding to sender. Asks nothing of the host,
// so whether the binding still names the player's object is for
// ConfirmBinding.
BindingDraw DrawBindingAllowance(uint32_t playerId, const SenderAddress& sender, SourceProven proven);

// For a request for playerId from sender whose cookie is not valid (a
// client's cookie expired, say): takes one request from the allowance of
// the player's binding to sender, whether the binding is validated or not,
// so that the binding's own source is challenged from its own allowance.
BindingDraw DrawBindingChallenge(uint32_t playerId, const SenderAddress& sender);

// Whether playerId is bound to sender for object, the player's object now:
// then the player was found in the host's player walk when it was bound,
// and is still the same player. A proven request makes the binding a
// validated one.
bool ConfirmBinding(uint32_t playerId, const uint8_t* object, const SenderAddress& sender, SourceProven proven);

// Whether playerId is bound to sender, whatever object it was bound for.
// Asks nothing of the host.
bool IsBoundSender(uint32_t playerId, const SenderAddress& sender);

// Drops the binding of a player whose object is gone.
void ForgetPlayerSender(uint32_t playerId);

// The source bound to playerId while it names object; false when there is
// none.
bool FindPlayerSender(uint32_t playerId, const uint8_t* object, SenderAddress* sender);
