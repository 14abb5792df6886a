#include "start_program.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

bool StartProgram(const std::string& path, pid_t* pid) {
  // The program inherits no open files of the updater besides the three standard streams.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string argument0 = path;
  char* argv[] = {argument0.data(), nullptr};
  pid_t started = -1;
  int result = posix_spawn(&started, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return false;
  *pid = started;
  return true;
}

bool WaitForProgram(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}
