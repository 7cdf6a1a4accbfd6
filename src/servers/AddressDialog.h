// The address dialog, "Ip Address": the player types the IPv4 address of a
// game server, a valid one joins AddressList for every later server search,
// and once the dialog has closed the connect thread follows.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/HostRecords.h"
#include "platform/Platform.h"

// The record handed to the host as the dialog's own; zeroed before every
// opening, then only the event handler is set.
extern uint8_t AddressDialogRecord[kAddressDialogRecordSize];

// 0 after the latest handler call stored an address, 1 after any other
// event; read by the connect thread once the dialog has closed.
extern std::atomic<uint8_t> AddressInvalid;

// Notice 418: opens the dialog unless a host dialog is already open. The
// answer is the host's nonzero dialog test in that case, else the host's
// answer to the opening.
int32_t OpenAddressDialog();

// The dialog's event handler; only the third argument, the event, is used.
// 1 when it stored an address, else 0.
extern "C" int32_t KORVANE_CDECL AddressDialogHandler(uint32_t window, uint32_t control, uint32_t event);

// The dialog's close callback: starts the connect thread unless the host
// blocks it.
extern "C" void KORVANE_CDECL StartConnectThread();
