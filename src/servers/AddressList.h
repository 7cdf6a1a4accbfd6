// AddressList: the server addresses typed in during this run, IPv4 in
// network byte order, in the order they were typed, duplicates kept. It
// starts empty at load and only grows. Appends and reads may come from
// different host threads; each takes the list's lock for the moment it
// touches the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "servers/ServerQueryArgs.h"

// Appends one address at the end; false when no memory was to be had.
bool AppendAddress(uint32_t address);

size_t StoredAddressCount();

// The element at index; false past the end.
bool StoredAddressAt(size_t index, uint32_t* address);

// Probes every stored address, first to last.
void ProbeStoredAddresses(const ServerQueryArgs& args);
