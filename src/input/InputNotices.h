// The host's input notices: the mouse wheel (265) and key presses (417),
// turned into weapon roll, trap placement, the options window and the host's
// panels. Roll and trap are done at once on the server and sent as requests
// to the server from a client.
#pragma once

#include <cstdint>

inline constexpr uint8_t kForwardRollKey = 26;   // "["
inline constexpr uint8_t kBackwardRollKey = 27;  // "]"
inline constexpr uint8_t kOptionsKey = 0x42;     // F8

// Notice 265: byte 0 of kind is the event kind; record points to the host's
// event record, whose word at offset 4 holds the direction in bit 7.
int32_t HandleMouseNotice(uint32_t kind, uint32_t record);

// Notice 417: byte 0 of key is the scan code, byte 1 the key state.
int32_t HandleKeyNotice(uint32_t key);
