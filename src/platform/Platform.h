// The operating system as the module sees it: files, UDP, code-page
// conversion, address parsing, a thread and a sleep. One implementation per
// platform (PlatformWin32.cpp for the DLL, PlatformPosix.cpp for the native
// build); no other module file includes an OS header.
#pragma once

#include <cstdint>

// Calling conventions of the functions that the host or the platform calls.
#if defined(_WIN32)
#define KORVANE_CDECL __attribute__((cdecl))
#define KORVANE_SOCKAPI __attribute__((stdcall))
#else
#define KORVANE_CDECL __attribute__((cdecl))
#define KORVANE_SOCKAPI
#endif

using PlatformFile = intptr_t;
inline constexpr PlatformFile kNoFile = -1;

// Opens an existing file for reading with exclusive access (no other opener,
// where the platform can enforce it). kNoFile when it cannot be opened, or
// when the name is anything but a regular file (a FIFO, a device, a
// directory; on POSIX a symbolic link too), which is refused without
// waiting on it.
PlatformFile PlatformOpenForRead(const char* name);

// Creates or truncates a file for writing with exclusive access. Nothing of
// a file that another opener holds is truncated: the exclusive access comes
// first, and only then is the file emptied. Refuses what is not a regular
// file as PlatformOpenForRead does.
PlatformFile PlatformCreateForWrite(const char* name);

// False when the name is taken by anything but a regular file (as
// PlatformOpenForRead refuses it); true when it is a regular file or names
// nothing. Opens nothing that could wait.
bool PlatformIsFileOrAbsent(const char* name);

// Size of an open file; false when it cannot be determined or exceeds 32 bits.
bool PlatformFileSize(PlatformFile file, uint32_t* size);

// Reads exactly size bytes from the current position; false on error or
// short read.
bool PlatformReadAll(PlatformFile file, void* buffer, uint32_t size);

// Writes all size bytes; false on any failed or short write.
bool PlatformWriteAll(PlatformFile file, const void* data, uint32_t size);

// Pushes what was written to the file down to the disk; false when the
// system cannot promise that it got there.
bool PlatformFlushFile(PlatformFile file);

// Closes; false when the system reports a failure.
bool PlatformCloseFile(PlatformFile file);

// Replaces target with source in one step (source ceases to exist).
bool PlatformReplaceFile(const char* source, const char* target);

void PlatformRemoveFile(const char* name);

// The platform's sendto on a socket the host opened; the socket address is
// passed through untouched. (The receive hook calls the socket library's
// recvfrom itself, from assembly.)
int32_t PlatformSendTo(uint32_t socket, const void* data, int32_t length, int32_t flags,
                       const void* toAddress, int32_t toLength);

// Why the calling thread's last socket call failed, as far as the module
// tells failures apart. Reads the error code without changing it.
enum class SocketError { Other, DatagramTooLarge };
SocketError PlatformLastSocketError();

// Converts a NUL-terminated UTF-16 text to the machine's OEM code page
// (Windows: the system's OEM code page, double-byte ones included; POSIX:
// code page 437). Writes at most capacity - 1 bytes of whole characters and
// always a NUL when capacity > 0. True only when the whole text fitted; a
// text that did not is cut after its last character that fits.
bool PlatformWideToOem(const uint16_t* text, char* out, uint32_t capacity);

// The machine's OEM code page unit by unit, when it is a single-byte one:
// fills table[unit], for all 65,536 UTF-16 code units, with the byte that
// PlatformWideToOem gives for the unit on its own (unit 0 gives 0; the
// surrogates D800 to DFFF, which convert only in pairs, are left 0). False,
// with the table's contents unspecified, when the code page takes more than
// one byte for some character.
inline constexpr uint32_t kCodeUnitCount = 0x10000;
bool PlatformFillOemTable(uint8_t* table);

// inet_addr: IPv4 text to an address in network byte order, 0xFFFFFFFF when
// the text is no address.
uint32_t PlatformParseIPv4(const char* text);

// Starts a detached thread running body(argument). False when it cannot start.
bool PlatformStartThread(void (*body)(void*), void* argument);

void PlatformSleep(uint32_t milliseconds);

// A monotonic millisecond clock that wraps at 2^32; only differences of two
// readings mean anything. In a file of its own per platform
// (PlatformClock*.cpp, a library of its own), so that a program that plays
// the host can link a clock whose time it sets instead.
uint32_t PlatformMilliseconds();

// Fills size bytes with the system's cryptographic random numbers, without
// blocking; false, with the bytes unspecified, when the source cannot give
// them. In a file of its own per platform (PlatformRandom*.cpp, a library of
// its own), so that the benchmarks can link a fixed key instead.
bool PlatformFillRandom(void* out, uint32_t size);

// Keeps the code that calls it loaded until the process ends, whatever
// unloads it later. False when the system refuses.
bool PlatformPinModule();

// The module's load step, defined by the module and called by the platform's
// library entry point.

// First process attach: pins the module, builds the name conversion's
// table, puts the receive hook into the host's recvfrom slot and loads the
// options file. False, with nothing
// installed, when the module could not be pinned. Later calls do nothing
// and return true.
bool AttachModule();
