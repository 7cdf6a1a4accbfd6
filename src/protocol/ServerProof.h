// This instance as a client proving its address to its server. Its
// requests carry the proof trailer: the cookie the server last handed it
// (eight zeros until then) and a nonce of its own. A Challenge from the
// server that names one of its recent requests hands it a cookie, and the
// last request, when the challenge refused it, is sent once more with it
// (a challenge after a request that the server carried out, in the
// cookie's next slot, only renews the cookie). Once
// the server has shown that it takes part (a Challenge or an echoed
// RollDone naming one of this client's requests), only a RollDone that
// echoes the nonce of a roll still unanswered counts; before, a plain
// RollDone counts as it always did.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"

// Appends the trailer to the request's fieldsSize bytes (the buffer holds
// kProofTrailerSize more) and sends it to the server over the host's link;
// what SendToServer returned.
int32_t SendRequestWithProof(uint8_t* request, uint32_t fieldsSize);

// A Challenge (type 10, the full 16 bytes) as received.
void HandleChallenge(const ExtDatagram& packet);

// Whether a RollDone answers one of this client's rolls, as far as it can
// tell; a RollDone that does is counted as answered.
bool TakeRollDone(const ExtDatagram& packet);
