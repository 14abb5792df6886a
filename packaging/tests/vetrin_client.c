/* SPDX-License-Identifier: Apache-2.0 */
/* A host of Vetrin written against the SDK: loads the lists from gsb/ beside this program and
 * prints listed<TAB>URL or clean<TAB>URL for each URL given. Exit code 1 when no list loads. */
#include <stdio.h>
#include <vetrin.h>

int main(int argc, char** argv) {
  if (!Vetrin_LoadData()) {
    fprintf(stderr, "vetrin_client: Vetrin_LoadData failed\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i)
    printf("%s\t%s\n", Vetrin_CheckUrl(argv[i]) ? "listed" : "clean", argv[i]);
  return 0;
}
