/* Shows what the library does: its version, and (as subsystems land) their work on generated data. */
#include <stdio.h>
#include <veriviri/veriviri.h>

int main(int argc, char **argv) {
  const char *out_dir = argc > 1 ? argv[1] : ".";
  tovix_init("");
  printf("veriviri %s\n", tovix_version());
  printf("output folder: %s\n", out_dir);
  tovix_uninit();
  return 0;
}
