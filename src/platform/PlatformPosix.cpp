// POSIX side of the platform layer, used by the native build.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/Platform.h"

namespace {

// The upper half of code page 437, as UTF-16 code units.
constexpr uint16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Units below 0x80 are the same in both codes. Others are looked up by position: 0x00E9 stands at
// index 2 and becomes byte 0x82. A unit with no entry becomes '?', so each half of a surrogate
// pair gives its own '?'.
char ConvertUnitTo437(uint16_t unit) {
  if (unit < 0x80) return static_cast<char>(unit);
  for (int i = 0; i < 128; ++i) {
    if (kCodePage437High[i] == unit) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Only a regular file is taken, and nothing on the way waits: O_NONBLOCK
// opens a FIFO or a device at once (or fails at once), and it is then
// refused; O_NOFOLLOW refuses a symbolic link. (On a regular file
// O_NONBLOCK changes nothing.)
PlatformFile OpenLocked(const char* name, int flags) {
  if (name == nullptr) return kNoFile;
  // O_LARGEFILE: a file past 2 GiB still opens, and its size is then refused
  // by PlatformFileSize instead of the open failing.
  int fd = ::open(name, flags | O_CLOEXEC | O_LARGEFILE | O_NONBLOCK | O_NOFOLLOW, 0644);
  if (fd < 0) return kNoFile;
  // The 64-bit stat, which does not fail on a file past 2 GiB.
  struct stat64 info {};
  if (::fstat64(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

// Carries the body and its argument to the new thread. The starter owns the block until
// pthread_create succeeds; from then on RunThread frees it.
struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

void* RunThread(void* start) {
  // Copied out and freed before the body runs, so the block is released even if the body never
  // returns.
  ThreadStart copy = *static_cast<ThreadStart*>(start);
  std::free(start);
  copy.body(copy.argument);
  return nullptr;
}

}  // namespace

PlatformFile PlatformOpenForRead(const char* name) { return OpenLocked(name, O_RDONLY); }

// Opened without O_TRUNC: a file that another opener holds locked is
// refused before anything of it is cut.
PlatformFile PlatformCreateForWrite(const char* name) {
  PlatformFile file = OpenLocked(name, O_WRONLY | O_CREAT);
  if (file == kNoFile) return kNoFile;
  if (::ftruncate(static_cast<int>(file), 0) != 0) {
    ::close(static_cast<int>(file));
    return kNoFile;
  }
  return file;
}

bool PlatformFileSize(PlatformFile file, uint32_t* size) {
  struct stat info {};
  if (file == kNoFile || size == nullptr || ::fstat(static_cast<int>(file), &info) != 0) return false;
  // 0xFFFFFFFF itself is refused too, so the largest size reported is 0xFFFFFFFE. On false, *size
  // keeps its old value.
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > 0xFFFFFFFEull) return false;
  *size = static_cast<uint32_t>(info.st_size);
  return true;
}

bool PlatformReadAll(PlatformFile file, void* buffer, uint32_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = ::read(static_cast<int>(file), at, size);
    // A signal that arrives before any byte was read is no error, so the read is tried again; this
    // test must come before the one for failure.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes came, which counts as failure. The buffer may
    // then be partly filled.
    if (got <= 0) return false;
    at += got;
    size -= static_cast<uint32_t>(got);
  }
  return true;
}

bool PlatformWriteAll(PlatformFile file, const void* data, uint32_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A size of
    // 0 succeeds without a call.
    ssize_t put = ::write(static_cast<int>(file), at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<uint32_t>(put);
  }
  return true;
}

// EINVAL: the file is a device or pipe, which has nothing to sync.
bool PlatformFlushFile(PlatformFile file) {
  if (file == kNoFile) return false;
  return ::fsync(static_cast<int>(file)) == 0 || errno == EINVAL;
}

bool PlatformCloseFile(PlatformFile file) {
  if (file == kNoFile) return false;
  // Closing the descriptor also releases the lock that OpenLocked took.
  return ::close(static_cast<int>(file)) == 0;
}

bool PlatformIsFileOrAbsent(const char* name) {
  struct stat64 info {};
  if (name == nullptr) return false;
  if (::lstat64(name, &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode);
}

bool PlatformReplaceFile(const char* source, const char* target) {
  // rename swaps the name atomically, so a reader finds either the old target or the new one. Both
  // names must lie on the same file system.
  return source != nullptr && target != nullptr && ::rename(source, target) == 0;
}

void PlatformRemoveFile(const char* name) {
  if (name != nullptr) ::unlink(name);
}

int32_t PlatformSendTo(uint32_t socket, const void* data, int32_t length, int32_t flags,
                       const void* toAddress, int32_t toLength) {
  // A negative length would turn into a huge unsigned size in the casts below, so it is refused
  // the way sendto reports errors.
  if (length < 0 || toLength < 0) {
    errno = EINVAL;
    return -1;
  }
  // MSG_NOSIGNAL turns a broken connection into an error return; without it SIGPIPE could end the
  // process.
  return static_cast<int32_t>(::sendto(static_cast<int>(socket), data, static_cast<size_t>(length),
                                       flags | MSG_NOSIGNAL, static_cast<const sockaddr*>(toAddress),
                                       static_cast<socklen_t>(toLength)));
}

SocketError PlatformLastSocketError() {
  return errno == EMSGSIZE ? SocketError::DatagramTooLarge : SocketError::Other;
}

// Everything outside the two halves of code page 437 is '?'; the upper half
// is entered last to first, so a unit that the table held twice would give
// its first place, as ConvertUnitTo437 does.
bool PlatformFillOemTable(uint8_t* table) {
  if (table == nullptr) return false;
  for (uint32_t unit = 0; unit < 0x80; ++unit) table[unit] = static_cast<uint8_t>(unit);
  for (uint32_t unit = 0x80; unit < kCodeUnitCount; ++unit) table[unit] = '?';
  for (uint32_t unit = 0xD800; unit < 0xE000; ++unit) table[unit] = 0;
  for (int i = 127; i >= 0; --i) table[kCodePage437High[i]] = static_cast<uint8_t>(0x80 + i);
  return true;
}

bool PlatformWideToOem(const uint16_t* text, char* out, uint32_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  if (text == nullptr) {
    out[0] = '\0';
    return false;
  }
  uint32_t at = 0;
  for (; text[at] != 0; ++at) {
    // One byte stays reserved for the NUL. With capacity 4, "abc" fits whole, while "abcd" stops
    // at index 3 and leaves "abc" with false.
    if (at + 1 >= capacity) {
      out[at] = '\0';
      return false;
    }
    out[at] = ConvertUnitTo437(text[at]);
  }
  out[at] = '\0';
  return true;
}

uint32_t PlatformParseIPv4(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(::inet_addr(text));
}

// The object that holds this code: the program itself, which is never
// unloaded, or a shared object, which gets marked never to be unloaded.
bool PlatformPinModule() {
  Dl_info info{};
  link_map* object = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&PlatformPinModule), &info, reinterpret_cast<void**>(&object),
                RTLD_DL_LINKMAP) == 0 ||
      object == nullptr)
    return false;
  // An empty name marks the main program, which needs no pinning.
  if (object->l_name == nullptr || object->l_name[0] == '\0') return true;
  // RTLD_NOLOAD finds only the object already loaded, and RTLD_NODELETE marks it to stay. The
  // handle is deliberately not closed.
  return ::dlopen(object->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool PlatformStartThread(void (*body)(void*), void* argument) {
  if (body == nullptr) return false;
  // On the heap, because the caller may have returned before the new thread reads it.
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return false;
  *start = ThreadStart{body, argument};
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, RunThread, start) != 0) {
    // No thread took the block over, so it is still freed here.
    std::free(start);
    return false;
  }
  ::pthread_detach(thread);
  return true;
}

void PlatformSleep(uint32_t milliseconds) {
  // nanosleep wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
  // 500000000 ns.
  timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted sleep writes the time left into wait, so the next round sleeps only the
  // remainder.
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}
