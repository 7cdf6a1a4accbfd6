// Proof that a request's source address receives what is sent to it. A
// request takes part when it ends with a trailer (magic, cookie, nonce)
// after its own fields; the cookie is a hash, under the process's secret,
// of the source's IPv4 address, its port and a time slot of 30 seconds.
// A cookie is taken in its own slot and the next; the server keeps no
// state per source for it.
//
// A request with a valid cookie is validated, and its reply ends with the
// echo of its nonce. A request whose cookie is not valid (zeros, stale,
// forged, another address's) gets a Challenge carrying the source's
// current cookie, 16 bytes, smaller than any request with a trailer, and
// nothing else; the challenges' allowance is shared out by source. A validated request
// whose cookie is from the previous slot is served and then also gets a
// Challenge with the current cookie, outside that limit, so that renewing
// a cookie never depends on an allowance that forged traffic can spend. (A
// requester tells such a renewal from a refusal by its cookie's age: a
// cookie is good for at least 30 seconds after it was handed out.)
// A request without a trailer, or any request while the server has no
// secret, is a legacy request, handled exactly as before the proof.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"

enum class ProofState : uint8_t {
  Legacy,     // no trailer: no echo, unvalidated limits
  Validated,  // a valid cookie
  Unproven,   // a trailer whose cookie is not valid: to be challenged
};

// Whether a source proved its address; what the limits and the bindings
// are told.
enum class SourceProven : uint8_t { No, Yes };

struct RequestProof {
  ProofState state;
  bool renew;            // validated with the previous slot's cookie
  SenderAddress sender;  // set unless Legacy
  uint8_t nonce[kNonceSize];
};

// Where a request's own fields end when they are its header followed by
// strings NUL-terminated strings from offset, each NUL before the place
// of a trailer; 0 when a string's NUL does not lie there, so that the
// request cannot take part.
uint32_t StringFieldsEnd(const ExtDatagram& packet, uint32_t offset, uint32_t strings);

// The request's proof, its own fields taking fieldsSize bytes (0: it
// cannot take part).
RequestProof ProveRequest(const ExtDatagram& packet, uint32_t fieldsSize);

inline SourceProven ProvenOf(const RequestProof& proof) {
  return proof.state == ProofState::Validated ? SourceProven::Yes : SourceProven::No;
}

// Sends the source its current cookie with the request's nonce.
void SendChallenge(const ExtDatagram& packet, const RequestProof& proof);

// Draws on the source's share of the challenges (ChallengeAllowance.h)
// and, within it, sends the challenge.
void ChallengeRequest(const ExtDatagram& packet, const RequestProof& proof);

// After a validated request with the previous slot's cookie has been
// served (its reply sent first): the current cookie, outside the challenge
// limit. Nothing for any other request.
void RenewCookie(const ExtDatagram& packet, const RequestProof& proof);

// The size of a reply of size bytes as it is sent: with the echo for a
// validated request.
uint32_t RepliedSize(const RequestProof& proof, uint32_t size);

// Sends a reply of size bytes from storage that holds RepliedSize bytes:
// to a validated request with the echo written after it; to any other
// only when its bytes fit the budget of replies to unvalidated sources.
void SendProvenReply(const ExtDatagram& packet, const RequestProof& proof, uint8_t* reply, uint32_t size);
