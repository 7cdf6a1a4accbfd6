// The native platform layer where the suites' programs cannot show it: the
// pin as it runs in a shared object, and the order of the system calls
// that make a save durable. The program sees the system's fsync and rename
// first (its own definitions below take the calls of the module linked into
// it) and notes each call before passing it on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "TestDirectory.h"
#include "hostsim/HostSim.h"
#include "options/OptionsFile.h"

namespace {

std::mutex CallsMutex;
std::vector<std::string> FileCalls;
int FsyncFailure = 0;  // the errno that fsync fails with; 0: it does not fail

void NoteCall(const std::string& call) {
  std::lock_guard<std::mutex> guard(CallsMutex);
  FileCalls.push_back(call);
}

std::vector<std::string> TakeCalls() {
  std::lock_guard<std::mutex> guard(CallsMutex);
  std::vector<std::string> calls;
  calls.swap(FileCalls);
  return calls;
}

// The file's name, without its directory, and its size.
std::string DescribeDescriptor(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  std::string name = length > 0 ? std::string(path, static_cast<size_t>(length)) : "?";
  name = name.substr(name.find_last_of('/') + 1);
  struct stat info {};
  if (::fstat(fd, &info) == 0) name += " of " + std::to_string(info.st_size) + " bytes";
  return name;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  NoteCall("fsync " + DescribeDescriptor(fd));
  if (FsyncFailure != 0) {
    errno = FsyncFailure;
    return -1;
  }
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  NoteCall(std::string("rename ") + from + " to " + to);
  return next(from, to);
}

namespace {

class SaveOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    hostsim::HostSimulator::Start();
    TakeCalls();
  }
  void TearDown() override { FsyncFailure = 0; }

  ScopedTestDirectory directory;
};

// The new text is on the disk, whole, before it takes the old file's name:
// a power cut at any moment leaves the old file or the new one.
TEST_F(SaveOrder, TheWholeNewTextIsFlushedBeforeItReplacesTheFile) {
  WriteTextFile(kOptionsFileName, "AUTO_SHIELD = 1\r\nPANEL1 = q");
  ASSERT_TRUE(SaveOptions());
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"fsync korvane.cfg.tmp of 211 bytes",
                                                   "rename korvane.cfg.tmp to korvane.cfg"}));
  EXPECT_EQ(ReadTextFile(kOptionsFileName).size(), 211u);
}

TEST_F(SaveOrder, AFlushThatFailsKeepsTheOldFile) {
  const std::string old = "AUTO_SHIELD = 1\r\nPANEL1 = q";
  WriteTextFile(kOptionsFileName, old);
  FsyncFailure = EIO;
  EXPECT_FALSE(SaveOptions());
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"fsync korvane.cfg.tmp of 211 bytes"});
  EXPECT_EQ(ReadTextFile(kOptionsFileName), old);
  EXPECT_FALSE(FileExists("korvane.cfg.tmp"));
}

// Whatever unloads the object later, once it has pinned itself it stays:
// closed as often as it was opened, by the loader and by the pin, its code
// is still there. Unpinned, one close unloads it, so the check can tell.
TEST(PlatformPin, APinnedSharedObjectOutlivesEveryClose) {
  void* handle = ::dlopen(KORVANE_PINNED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  ASSERT_EQ(::dlclose(handle), 0);
  ASSERT_EQ(::dlopen(KORVANE_PINNED_OBJECT, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "unpinned, a close unloads it";

  handle = ::dlopen(KORVANE_PINNED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const auto pin = reinterpret_cast<bool (*)()>(::dlsym(handle, "KorvanePinObject"));
  ASSERT_NE(pin, nullptr) << ::dlerror();
  ASSERT_TRUE(pin());
  // The pin's own reference, then the loader's.
  EXPECT_EQ(::dlclose(handle), 0);
  EXPECT_EQ(::dlclose(handle), 0);
  void* still = ::dlopen(KORVANE_PINNED_OBJECT, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(still, nullptr) << "closed as often as it was opened, it was unloaded";
  EXPECT_EQ(still, handle);
  EXPECT_TRUE(pin()) << "its code is still mapped";
}

}  // namespace
