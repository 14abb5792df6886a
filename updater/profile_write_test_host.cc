// Test support: writes one profile entry and exits 0 when the write reports success, 1 when
// not. "profile_write_test_host SECTION KEY VALUE FILE". A getpriority call with a number of its
// own, just before the write, marks in a trace of the run where the program's start-up ends and
// the write begins.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "profile.h"

/// The number the start of the write is marked with; the test looks for it.
constexpr long kWriteBegins = 780565;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  syscall(SYS_getpriority, PRIO_USER, kWriteBegins);
  return WriteProfileText(argv[1], argv[2], argv[3], argv[4]) ? 0 : 1;
}
