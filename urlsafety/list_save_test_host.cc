// SPDX-License-Identifier: Apache-2.0
// Test support: loads the data file SOURCE and saves its record to DEST, exiting 0 when the
// save reports success and 1 when not. "list_save_test_host SOURCE DEST". The save's start is
// marked for the system-call fault sweep.
#include "list_file.h"
#include "syscall_faults.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HashData2 record;
  LoadListFile(argv[1], record);
  if (!record.HasData()) return 2;
  pelmo_testing::MarkFaultSweepStart();
  return SaveListFile(argv[2], record) ? 0 : 1;
}
