// Test support: writes one profile entry and exits 0 when the write reports success, 1 when
// not. "profile_write_test_host SECTION KEY VALUE FILE". A getpid call just before the write
// marks, in a trace of the run, where the program's start-up ends and the write begins.
#include <sys/syscall.h>
#include <unistd.h>

#include "profile.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  syscall(SYS_getpid);
  return WriteProfileText(argv[1], argv[2], argv[3], argv[4]) ? 0 : 1;
}
