/* A minimal application: starts the library, prints its version, stops it. */
#include <stdio.h>
#include <veriviri/veriviri.h>

int main(void) {
  tovix_init("");
  printf("veriviri %s %s\n", tovix_version(), tovix_error_name(TOVIX_ERR_CAP_TIMEOUT));
  tovix_uninit();
  return 0;
}
