/* The C side of bench/python_frame_loop.py: the same frame loop as the Python one, in C.
 *   bench_python_frame_loop URI DATA_DIR ROUNDS
 * Each round captures the whole recording with tovix_cap_get_frames and turns every frame into
 * a float distance image and a point cloud (tovix_frame_get_points), then prints one line
 * "<frames> <seconds>" for the round. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <veriviri/veriviri.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s URI DATA_DIR ROUNDS\n", argv[0]);
    return 2;
  }
  tovix_init("");
  tovix_log_cfg(5, 5, 0);
  tovix_path_cfg(argv[2]);
  tovix_dev_t *dev = tovix_dev_open_by_uri(argv[1]);
  if (dev == NULL) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const size_t buf_size = 16u << 20;
  unsigned char *buf = malloc(buf_size);
  float *dist = malloc(sizeof(float) * 4096 * 4096);
  float *xyz = malloc(sizeof(float) * 3 * 4096 * 4096);
  int status = buf != NULL && dist != NULL && xyz != NULL ? 0 : 1;
  for (int round = 0; status == 0 && round < atoi(argv[3]); ++round) {
    tovix_frame_info_t info;
    int frames = 0;
    const double t0 = now();
    if (!tovix_cap_start(dev)) status = 1;
    while (status == 0 && tovix_cap_get_frames(dev, 1, buf, (uint32_t)buf_size, &info) == 1) {
      const int n = (int)(info.width * info.height);
      if (tovix_frame_get_dist_f32(dev, dist, n, buf, (int)info.frame_size, &info) != n ||
          tovix_frame_get_points(dev, xyz, 3 * n, dist, n, (int)info.width, (int)info.height,
                                 NULL) != n) {
        status = 1;
      }
      ++frames;
    }
    tovix_cap_stop(dev);
    printf("%d %.9f\n", frames, now() - t0);
    fflush(stdout);
  }
  free(buf);
  free(dist);
  free(xyz);
  tovix_dev_close(dev);
  tovix_uninit();
  return status;
}
