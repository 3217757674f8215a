/* capture_points: opens a camera or a recording, captures N frames and writes the points of the
 * last one as an ASCII PLY file (x, y, z in metres; pixels without a distance are left out).
 *
 *   capture_points URI N OUT.ply
 *   capture_points walk.oni 10 cloud.ply
 */
#include <stdio.h>
#include <stdlib.h>

#include <veriviri/veriviri.h>

int main(int argc, char **argv) {
  if (argc != 4 || atoi(argv[2]) < 1) {
    fprintf(stderr, "usage: %s URI N OUT.ply\n", argv[0]);
    return 2;
  }
  const int frames = atoi(argv[2]);

  tovix_init("");           /* log to the console only ... */
  tovix_log_cfg(4, 5, 4);   /* ... and only errors */
  tovix_dev_t *dev = tovix_dev_open_by_uri(argv[1]);
  if (dev == NULL) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    tovix_uninit();
    return 1;
  }

  /* Room for one raw frame: the frame size is parameter PARAM_INFO_FRAME (width, height). */
  tovix_param_item_t geometry = {.item_id = PARAM_INFO_FRAME};
  if (!tovix_param_batch_get(dev, &geometry, 1)) fprintf(stderr, "no frame size\n");
  const uint32_t width = geometry.val[0] | geometry.val[1] << 8;
  const uint32_t height = geometry.val[2] | geometry.val[3] << 8;
  const uint32_t raw_size = width * height * 32;
  uint8_t *raw = malloc(raw_size);

  /* Take N frames; the last one stays in `raw`, its description in `info`. */
  tovix_frame_info_t info;
  int taken = 0;
  if (raw != NULL && tovix_cap_start(dev)) {
    while (taken < frames && tovix_cap_get_frames(dev, 1, raw, raw_size, &info) == 1) ++taken;
    tovix_cap_stop(dev);
  }
  if (taken < frames) {
    fprintf(stderr, "got %d of %d frames\n", taken, frames);
    free(raw);
    tovix_dev_close(dev);
    tovix_uninit();
    return 1;
  }

  /* Distance in metres, then a point per pixel with the camera's lens: (0, 0, 0) where the
   * pixel has no distance. */
  const int n = (int)(info.width * info.height);
  float *dist = malloc(sizeof(float) * (size_t)n);
  float *xyz = malloc(3 * sizeof(float) * (size_t)n);
  int ok = dist != NULL && xyz != NULL &&
           tovix_frame_get_distance(dev, dist, n, raw, (int)info.frame_size, &info) == n &&
           tovix_frame_get_points(dev, xyz, 3 * n, dist, n, (int)info.width, (int)info.height,
                                  NULL) == n;

  FILE *out = ok ? fopen(argv[3], "w") : NULL;
  int points = 0;
  if (out != NULL) {
    for (int i = 0; i < n; ++i) points += xyz[3 * i + 2] > 0.0f;
    fprintf(out,
            "ply\nformat ascii 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
            "property float z\nend_header\n",
            points);
    for (int i = 0; i < n; ++i) {
      if (xyz[3 * i + 2] > 0.0f) {
        fprintf(out, "%.5f %.5f %.5f\n", xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
      }
    }
    ok = fclose(out) == 0;
  } else {
    ok = 0;
  }
  if (ok) {
    printf("wrote %d points of frame %d to %s\n", points, taken - 1, argv[3]);
  } else {
    fprintf(stderr, "cannot decode the frame or write %s\n", argv[3]);
  }

  free(xyz);
  free(dist);
  free(raw);
  tovix_dev_close(dev);
  tovix_uninit();
  return ok ? 0 : 1;
}
