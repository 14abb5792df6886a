// SPDX-License-Identifier: Apache-2.0
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

// Starts a program with fork and exec, captures its stdout through a pipe on request, and collects
// its exit status. Start prepares the strings and pointer arrays before the fork, so the child
// needs no memory allocation. ReadLine takes text from the pipe through pending_, and ReadAll is
// built on it. Wait and Kill store the status in exit_status_; once it is set no signal is sent,
// as the system may have given the pid to another process.
extern char** environ;

namespace pelmo_testing {
namespace {

std::vector<std::string> BuildEnvironment(const ChildProcess::Options& options) {
  std::set<std::string> removed(options.unset_environment.begin(), options.unset_environment.end());
  // Names about to be set are dropped from the inherited entries too, so no old value competes
  // with the new one.
  for (const auto& [name, value] : options.environment) removed.insert(name);
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (removed.count(name) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : options.environment) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into texts, which must outlive them and stay unchanged. The null at the end is
// how exec finds the end of the array.
std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The path that exec would run for a name: itself when it holds a "/", else the first
// executable of that name in PATH. Empty when there is none.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t begin = 0;
  // With "<=" a trailing ":" still yields a last, empty folder, which stands for the current one:
  // "/bin:" is searched as "/bin" and then ".".
  while (begin <= folders.size()) {
    size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(begin, end - begin);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return "";
}

// A signal is reported the way shells do it: SIGKILL, number 9, gives 128 + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                const Options& options, std::string* error) {
  if (argv.empty()) {
    *error = "no program given";
    return std::nullopt;
  }
  int pipe_fds[2] = {-1, -1};
  if (options.capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }

  // The search runs before the fork, so a missing program is reported through *error. It uses this
  // process's PATH, not one set in options.environment.
  std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    if (options.capture_stdout) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    *error = "no program " + argv[0] + " found";
    return std::nullopt;
  }
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = BuildEnvironment(options);
  std::vector<char*> argument_pointers = PointerArray(arguments);
  std::vector<char*> environment_pointers = PointerArray(environment);
  const char* folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
  const char* error_path = options.stderr_path.empty() ? nullptr : options.stderr_path.c_str();
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child gets a process group of its
    // own (a kill reaches what it starts) and dies with the test, so that a crashed test
    // never leaves a server behind holding the test runner's output open.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would trigger no signal; the changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // Ignored signals and the signal mask survive exec, so both are reset for the new program.
    for (int signal_number : {SIGPIPE, SIGTERM, SIGINT}) signal(signal_number, SIG_DFL);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    if (options.capture_stdout) dup2(pipe_fds[1], 1);
    if (options.stdin_from_null) {
      int null_fd = open("/dev/null", O_RDONLY);
      // When descriptor 0 was closed, open returns 0 itself and the file is already in place.
      if (null_fd >= 0 && null_fd != 0) {
        dup2(null_fd, 0);
        close(null_fd);
      }
    }
    if (error_path != nullptr) {
      int error_fd = open(error_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (error_fd < 0 || dup2(error_fd, 2) < 0) _exit(127);
    }
    if (folder != nullptr && chdir(folder) != 0) _exit(127);
    execve(program.c_str(), argument_pointers.data(), environment_pointers.data());
    // Reached only when execve fails. Start has succeeded in the parent by then, so the caller
    // learns of it as status 127 from Wait.
    _exit(127);
  }
  // Saved before close, which may change errno.
  int fork_error = errno;
  // While the parent held this end open, reading would not reach the end of output after the child
  // exits.
  if (options.capture_stdout) close(pipe_fds[1]);
  if (pid < 0) {
    if (options.capture_stdout) close(pipe_fds[0]);
    *error = "fork for " + argv[0] + ": " + std::strerror(fork_error);
    return std::nullopt;
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_fd_ = options.capture_stdout ? pipe_fds[0] : -1;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    stdout_fd_ = other.stdout_fd_;
    pending_ = std::move(other.pending_);
    exit_status_ = other.exit_status_;
    // Without this, other's destructor would kill the child and close the pipe that now belong
    // here.
    other.pid_ = -1;
    other.stdout_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Reset();
}

void ChildProcess::Reset() {
  if (pid_ > 0 && !exit_status_) Kill();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  pid_ = -1;
  stdout_fd_ = -1;
}

// A complete line already in pending_ is returned even when the timeout is zero or negative. No
// value means either that the time ran out or that the output ended.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd descriptor{stdout_fd_, POLLIN, 0};
    int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t count = read(stdout_fd_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // At the end of output, text without a final newline is returned as the last line; later
      // calls find no descriptor and return nothing.
      close(stdout_fd_);
      stdout_fd_ = -1;
      if (pending_.empty()) return std::nullopt;
      std::string line = std::move(pending_);
      pending_.clear();
      return line;
    }
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  // The lines share one deadline, each getting what is left of it. A newline is added even if the
  // output lacked the last one: "a\nb" comes back as "a\nb\n".
  while (auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    all += *line;
    all += '\n';
  }
  return all;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // waitpid has no timeout of its own, so it is polled every 5 ms. It is asked before the
    // deadline is checked, so a zero timeout still notices a child that has ended.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = DecodeStatus(status);
      return exit_status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && !exit_status_) kill(pid_, signal_number);
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || exit_status_) return;
  kill(-pid_, SIGKILL);  // the whole process group
  // Right after the fork the child may not have made its group yet; this call reaches it all the
  // same.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = DecodeStatus(status);
}

bool ChildProcess::Running() {
  // Asking also collects a child that has ended; its status stays available to a later Wait.
  return pid_ > 0 && !Wait(std::chrono::milliseconds(0));
}

}  // namespace pelmo_testing
