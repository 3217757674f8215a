/* Reference products of a recording through the C API, for the Python binding's tests:
 *   veriviri_py_reference URI DATA_DIR OUT N
 * captures the first N frames of URI and writes, per frame, its 32-byte information followed by
 * the distance (float metres), the gray image (float), the points of tovix_frame_get_points and
 * those of tovix_frame_get_pcl (3 floats per pixel each), all as the library produced them.
 * Exit status 0 on success. */
#include <stdio.h>
#include <stdlib.h>

#include <veriviri/veriviri.h>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s URI DATA_DIR OUT N\n", argv[0]);
    return 2;
  }
  const int frames = atoi(argv[4]);
  tovix_init("");
  tovix_log_cfg(5, 5, 0);
  tovix_path_cfg(argv[2]);
  tovix_dev_t *dev = tovix_dev_open_by_uri(argv[1]);
  FILE *out = fopen(argv[3], "wb");
  int status = 1;
  const size_t buf_size = 16u << 20;
  unsigned char *buf = malloc(buf_size);
  float *dist = NULL, *gray = NULL, *xyz = NULL, *pcl = NULL;
  if (dev == NULL || out == NULL || buf == NULL || !tovix_cap_start(dev)) goto done;
  for (int i = 0; i < frames; ++i) {
    tovix_frame_info_t info;
    if (tovix_cap_get_frames(dev, 1, buf, (uint32_t)buf_size, &info) != 1) goto done;
    const int n = (int)(info.width * info.height);
    if (dist == NULL) {
      dist = malloc(sizeof(float) * (size_t)n);
      gray = malloc(sizeof(float) * (size_t)n);
      xyz = malloc(sizeof(float) * 3 * (size_t)n);
      pcl = malloc(sizeof(float) * 3 * (size_t)n);
      if (dist == NULL || gray == NULL || xyz == NULL || pcl == NULL) goto done;
    }
    if (tovix_frame_get_dist_f32(dev, dist, n, buf, (int)info.frame_size, &info) != n ||
        tovix_frame_get_gray_f32(dev, gray, n, buf, (int)info.frame_size, &info) != n ||
        tovix_frame_get_points(dev, xyz, 3 * n, dist, n, (int)info.width, (int)info.height,
                               NULL) != n ||
        tovix_frame_get_pcl(dev, pcl, 3 * n, dist, n, (int)info.width, (int)info.height,
                            NULL) != n) {
      goto done;
    }
    fwrite(&info, sizeof(info), 1, out);
    fwrite(dist, sizeof(float), (size_t)n, out);
    fwrite(gray, sizeof(float), (size_t)n, out);
    fwrite(xyz, sizeof(float), 3 * (size_t)n, out);
    fwrite(pcl, sizeof(float), 3 * (size_t)n, out);
  }
  status = 0;
done:
  if (out != NULL && fclose(out) != 0) status = 1;
  free(buf);
  free(dist);
  free(gray);
  free(xyz);
  free(pcl);
  tovix_dev_close(dev);
  tovix_uninit();
  if (status != 0) fprintf(stderr, "%s: failed on %s\n", argv[0], argv[1]);
  return status;
}
