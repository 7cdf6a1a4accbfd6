// The per-process secret behind the proof of a source's address: a 128-bit
// key drawn from the system's random source at the first attach, never
// stored or sent anywhere. It keys the cookies that prove an address
// (SourceProof.h) and the choice of the source tables' sets, so that no one
// outside can compute either.
#pragma once

#include <cstdint>

// Draws the key; once, at the first attach, before the receive hook is in
// place, so that every later reading sees it. False when the random source
// failed: then there is no secret, and the server takes no part in the
// proof (a guessable key would be worse than none), while the sets are
// chosen under an all-zero key.
bool DrawSourceSecret();

// Whether the key was drawn.
bool HasSourceSecret();

// SipHash-2-4 of the message under the key of a cookie slot: a 128-bit key
// that the secret's hash of the slot number gives, made once for each slot
// and kept for it and the next, so that a cookie's check hashes only the
// short message of a source's address and port. Takes no lock: host
// threads in the hook at once each read the key as it was published, or
// make it themselves while another thread writes it.
uint64_t HashUnderSlotKey(uint32_t slot, const uint8_t* message, uint32_t size);

// HalfSipHash-1-3, under a 64-bit key drawn from the secret, of an IPv4
// address as the socket address holds it: the quick keyed hash that picks
// a source table's set on every request.
uint32_t SetHashOfAddress(uint32_t address);

// HalfSipHash-1-3, under the same key, of an IPv4 address and its port as
// the socket address holds them: the hash that picks a source's sets of
// the challenges' allowance, so that the ports of one address (all of
// loopback's peers, say) fall apart.
uint32_t SetHashOfSource(uint32_t address, uint16_t port);
