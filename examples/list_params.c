/* list_params: lists the cameras found on every transport and prints the parameters of each;
 * or, given a URI (a camera or a recording), those of that device.
 *
 *   list_params
 *   list_params walk.oni
 */
#include <stdio.h>
#include <string.h>

#include <veriviri/veriviri.h>

/* The parameters shown, and how their value bytes read. */
enum kind { TEXT, U16, U32, F32 };
static const struct {
  const char *name;
  uint32_t id;
  enum kind kind;
  int count;
} params[] = {
    {"product", PARAM_INFO_PRODUCT, TEXT, 1},
    {"vendor", PARAM_INFO_VENDOR, TEXT, 1},
    {"frame width, height", PARAM_INFO_FRAME, U16, 2},
    {"frame format", PARAM_FRAME_FORMAT, U32, 1},
    {"frame rate (fps)", PARAM_FRAME_RATE, U32, 1},
    {"modulation (Hz)", PARAM_MOD_FREQ, U32, 1},
    {"integration (us)", PARAM_INTG_TIME, U16, 1},
    {"lens cx, cy, fx, fy", PARAM_LENS, F32, 4},
};

/* Values are little-endian. */
static uint32_t value_at(const uint8_t *v, int bytes) {
  uint32_t x = 0;
  for (int i = bytes - 1; i >= 0; --i) x = x << 8 | v[i];
  return x;
}

static void print_params(tovix_dev_t *dev) {
  for (size_t p = 0; p < sizeof(params) / sizeof(params[0]); ++p) {
    tovix_param_item_t item = {.item_id = params[p].id};
    printf("  %-22s", params[p].name);
    if (!tovix_param_batch_get(dev, &item, 1)) {
      printf("(not answered)\n");
      continue;
    }
    for (int i = 0; i < params[p].count; ++i) {
      const uint8_t *v = item.val;
      switch (params[p].kind) {
        case TEXT: printf(" %.18s", (const char *)v); break;
        case U16: printf(" %u", (unsigned)value_at(v + 2 * i, 2)); break;
        case U32: printf(" %u", (unsigned)value_at(v + 4 * i, 4)); break;
        case F32: {
          const uint32_t bits = value_at(v + 4 * i, 4);
          float f;
          memcpy(&f, &bits, sizeof(f));
          printf(" %.2f", f);
          break;
        }
      }
    }
    printf("\n");
  }
}

int main(int argc, char **argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: %s [URI]\n", argv[0]);
    return 2;
  }
  tovix_init("");          /* log to the console only ... */
  tovix_log_cfg(4, 5, 4);  /* ... and only errors */
  int status = 0;
  if (argc == 2) {
    tovix_dev_t *dev = tovix_dev_open_by_uri(argv[1]);
    if (dev != NULL) {
      printf("%s\n", argv[1]);
      print_params(dev);
      tovix_dev_close(dev); /* frees the handle open_by_uri made */
    } else {
      fprintf(stderr, "cannot open %s\n", argv[1]);
      status = 1;
    }
  } else {
    tovix_dev_t list[16];
    const int n = tovix_dev_list(list, 16);
    if (n == 0) printf("no camera found\n");
    for (int i = 0; i < n; ++i) {
      char uri[256];
      printf("%s\n", tovix_dev_get_uri(&list[i], uri, sizeof(uri)) ? uri : "?");
      if (tovix_dev_open(&list[i]) != NULL) {
        print_params(&list[i]);
        tovix_dev_close(&list[i]);
      } else {
        printf("  (cannot be opened: in use or not answering)\n");
      }
    }
  }
  tovix_uninit();
  return status;
}
