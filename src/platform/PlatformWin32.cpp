// Win32 side of the platform layer, linked into Korvane.dll.
#include <winsock2.h>

#include <windows.h>

#include <cstdlib>

#include "platform/Platform.h"

namespace {

HANDLE ToHandle(PlatformFile file) { return reinterpret_cast<HANDLE>(file); }

PlatformFile FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<PlatformFile>(handle);
}

// A file on a disk: not a directory, a pipe or a device.
bool IsDiskFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The handle when it is a disk file's; anything else is closed and refused.
PlatformFile OnlyDiskFile(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return kNoFile;
  if (IsDiskFile(handle)) return FromHandle(handle);
  CloseHandle(handle);
  return kNoFile;
}

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

DWORD WINAPI RunThread(LPVOID start) {
  ThreadStart copy = *static_cast<ThreadStart*>(start);
  std::free(start);
  copy.body(copy.argument);
  return 0;
}

// The bytes that the first count units of text take in the OEM code page;
// 0 when the conversion fails.
uint32_t OemSizeOf(const uint16_t* text, uint32_t count) {
  const int size = WideCharToMultiByte(CP_OEMCP, 0, reinterpret_cast<const WCHAR*>(text),
                                       static_cast<int>(count), nullptr, 0, nullptr, nullptr);
  return size > 0 ? static_cast<uint32_t>(size) : 0;
}

// The most units of text, at most length, whose conversion takes at most
// room bytes. The size grows with the count, so halving finds it; a cut
// between the two halves of a surrogate pair moves before the pair.
uint32_t UnitsThatFit(const uint16_t* text, uint32_t length, uint32_t room) {
  if (length == 0 || OemSizeOf(text, length) <= room) return length;
  uint32_t fits = 0;
  uint32_t over = length;
  while (over - fits > 1) {
    const uint32_t middle = fits + (over - fits) / 2;
    if (OemSizeOf(text, middle) <= room) {
      fits = middle;
    } else {
      over = middle;
    }
  }
  if (fits > 0 && IS_HIGH_SURROGATE(text[fits - 1])) --fits;
  return fits;
}

}  // namespace

bool PlatformPinModule() {
  HMODULE self = nullptr;
  const auto inside = reinterpret_cast<LPCWSTR>(&PlatformPinModule);
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inside,
                            &self) != 0 &&
         self != nullptr;
}

// Opening does not wait on a pipe (Wine opens a Unix FIFO without waiting
// for its other end); what opens as anything but a disk file is refused
// before it is read or written.
PlatformFile PlatformOpenForRead(const char* name) {
  if (name == nullptr) return kNoFile;
  return OnlyDiskFile(
      CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

PlatformFile PlatformCreateForWrite(const char* name) {
  if (name == nullptr) return kNoFile;
  return OnlyDiskFile(
      CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool PlatformFileSize(PlatformFile file, uint32_t* size) {
  if (file == kNoFile || size == nullptr) return false;
  DWORD high = 0;
  SetLastError(NO_ERROR);
  DWORD low = GetFileSize(ToHandle(file), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  if (high != 0 || low == 0xFFFFFFFFu) return false;
  *size = low;
  return true;
}

bool PlatformReadAll(PlatformFile file, void* buffer, uint32_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(ToHandle(file), at, size, &got, nullptr) || got == 0) return false;
    at += got;
    size -= got;
  }
  return true;
}

bool PlatformWriteAll(PlatformFile file, const void* data, uint32_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(ToHandle(file), at, size, &put, nullptr) || put == 0) return false;
    at += put;
    size -= put;
  }
  return true;
}

bool PlatformFlushFile(PlatformFile file) {
  if (file == kNoFile) return false;
  return FlushFileBuffers(ToHandle(file)) != 0;
}

bool PlatformCloseFile(PlatformFile file) {
  if (file == kNoFile) return false;
  return CloseHandle(ToHandle(file)) != 0;
}

// Opened for no access and shared with everyone, with the flag that lets a
// directory open too, only to look at what it is. A name that cannot be
// opened for another reason (another opener shares nothing, say) is left
// to the replace to refuse or not.
bool PlatformIsFileOrAbsent(const char* name) {
  if (name == nullptr) return false;
  HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;
  const bool file = IsDiskFile(handle);
  CloseHandle(handle);
  return file;
}

bool PlatformReplaceFile(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) return false;
  return MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void PlatformRemoveFile(const char* name) {
  if (name != nullptr) DeleteFileA(name);
}

int32_t PlatformSendTo(uint32_t socket, const void* data, int32_t length, int32_t flags,
                       const void* toAddress, int32_t toLength) {
  return sendto(static_cast<SOCKET>(socket), static_cast<const char*>(data), length, flags,
                static_cast<const sockaddr*>(toAddress), toLength);
}

SocketError PlatformLastSocketError() {
  return WSAGetLastError() == WSAEMSGSIZE ? SocketError::DatagramTooLarge : SocketError::Other;
}

bool PlatformWideToOem(const uint16_t* text, char* out, uint32_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (text == nullptr) return false;
  // Two UTF-16 units give at least one byte, so a text longer than this
  // cannot fit, and the scan of an unterminated one stays bounded.
  const uint32_t limit = 2 * capacity;
  uint32_t length = 0;
  while (length < limit && text[length] != 0) ++length;
  if (length == 0) return true;
  const uint32_t room = capacity - 1;
  // Most texts fit: one conversion straight into out. (With no room at all
  // the call would only measure, so it is not made.)
  if (length < limit && room > 0) {
    const int put =
        WideCharToMultiByte(CP_OEMCP, 0, reinterpret_cast<const WCHAR*>(text), static_cast<int>(length), out,
                            static_cast<int>(room), nullptr, nullptr);
    if (put > 0) {
      out[put] = '\0';
      return true;
    }
    out[0] = '\0';
  }
  // The destination is counted in bytes: in a double-byte code page a
  // character may take two. A head that fits converts whole characters.
  const uint32_t take = UnitsThatFit(text, length, room);
  if (take == 0) return false;
  const int put = WideCharToMultiByte(CP_OEMCP, 0, reinterpret_cast<const WCHAR*>(text),
                                      static_cast<int>(take), out, static_cast<int>(room), nullptr, nullptr);
  if (put <= 0) {
    out[0] = '\0';
    return false;
  }
  out[put] = '\0';
  return take == length && length < limit;
}

// The code page's own conversion of every unit, a block of 256 units at a
// time; in a single-byte code page each unit gives one byte, so a block that
// gives any other count means the table cannot stand for the conversion.
bool PlatformFillOemTable(uint8_t* table) {
  CPINFO info{};
  if (table == nullptr || !GetCPInfo(CP_OEMCP, &info) || info.MaxCharSize != 1) return false;
  constexpr uint32_t kBlock = 256;
  WCHAR units[kBlock];
  for (uint32_t first = 0; first < kCodeUnitCount; first += kBlock) {
    if (first >= 0xD800 && first < 0xE000) {
      for (uint32_t i = 0; i < kBlock; ++i) table[first + i] = 0;
      continue;
    }
    for (uint32_t i = 0; i < kBlock; ++i) units[i] = static_cast<WCHAR>(first + i);
    const int put = WideCharToMultiByte(CP_OEMCP, 0, units, static_cast<int>(kBlock),
                                        reinterpret_cast<char*>(table + first), static_cast<int>(kBlock),
                                        nullptr, nullptr);
    if (put != static_cast<int>(kBlock)) return false;
  }
  return true;
}

uint32_t PlatformParseIPv4(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(inet_addr(text));
}

bool PlatformStartThread(void (*body)(void*), void* argument) {
  if (body == nullptr) return false;
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return false;
  *start = ThreadStart{body, argument};
  HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
  if (thread == nullptr) {
    std::free(start);
    return false;
  }
  CloseHandle(thread);
  return true;
}

void PlatformSleep(uint32_t milliseconds) { Sleep(milliseconds); }
