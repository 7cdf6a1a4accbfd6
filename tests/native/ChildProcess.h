// A program that a test starts and watches: its output in files of its
// own, read whenever the test likes; stopped and reaped when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds most) {
  const auto end = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class Child {
 public:
  // in: a file for standard input; out: where standard output goes, when
  // not to a file of the child's own.
  explicit Child(const std::vector<std::string>& arguments, const std::string& in = "/dev/null",
                 const std::string& out = "") {
    char directory[] = "/tmp/korvane-child-XXXXXX";
    directory_ = mkdtemp(directory);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? OutPath().c_str() : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf '" + directory_ + "'").c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  std::string Directory() const { return directory_; }
  std::string Out() const { return ReadWhole(OutPath()); }
  std::string Err() const { return ReadWhole(ErrPath()); }
  void Signal(int signal) const { kill(pid_, signal); }

  // The exit code, or -1 when it has not ended in time.
  int WaitForExit(std::chrono::milliseconds most) {
    int status = 0;
    if (pid_ <= 0 || !WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, most)) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit code after the signal, or -1 when it did not end in time.
  int StopWith(int signal, std::chrono::milliseconds most) {
    kill(pid_, signal);
    return WaitForExit(most);
  }
  bool Running() {
    int status = 0;
    if (exited_) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  std::string OutPath() const { return directory_ + "/out"; }
  std::string ErrPath() const { return directory_ + "/err"; }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::string directory_;
};
