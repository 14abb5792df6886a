// SPDX-License-Identifier: Apache-2.0
// Test support: writes one profile entry and exits 0 when the write reports success, 1 when
// not. "profile_write_test_host SECTION KEY VALUE FILE". The write's start is marked for the
// system-call fault sweep.
#include "profile.h"
#include "syscall_faults.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  pelmo_testing::MarkFaultSweepStart();
  return WriteProfileText(argv[1], argv[2], argv[3], argv[4]) ? 0 : 1;
}
