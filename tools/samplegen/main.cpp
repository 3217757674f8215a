// veriviri_samplegen OUT.oni [--frames N] [--fps N] [--seed N] [--no-calib] [--imx] [--dual]:
// writes a
// sample recording.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "samplegen.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: veriviri_samplegen OUT.oni [--frames N] [--fps N] [--seed N] [--no-calib]"
               " [--imx] [--dual]\n"
               "  writes a recording of the virtual EPC 320x240 camera (default %d frames,\n"
               "  %d fps; --no-calib: without the embedded calibration file; --imx: the IMX\n"
               "  640x480 camera, --dual: at two frequencies); replay it with the URI\n"
               "  file://OUT.oni\n",
               SAMPLEGEN_DEFAULT_FRAMES, SAMPLEGEN_DEFAULT_FPS);
  return 2;
}

// Accepts a whole decimal number only: empty text, trailing characters, a leading minus and values
// above 32 bits fail, so "12x" and "-1" are refused while "4000000000" passes.
bool number(const char *text, uint32_t *out) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  const char *out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    // Set for the three options that take a number, so they share one check and one skip of their
    // value.
    uint32_t *target = nullptr;
    if (std::strcmp(a, "--frames") == 0)
      target = &cfg.frames;
    else if (std::strcmp(a, "--fps") == 0)
      target = &cfg.fps;
    else if (std::strcmp(a, "--seed") == 0)
      target = &cfg.seed;
    if (target != nullptr) {
      // A missing or non-numeric value prints the reason and the usage, and exits with 2.
      if (i + 1 >= argc || !number(argv[i + 1], target)) {
        std::fprintf(stderr, "veriviri_samplegen: %s needs a number\n", a);
        return usage();
      }
      ++i;
    } else if (std::strcmp(a, "--no-calib") == 0) {
      cfg.no_calib = 1;
    } else if (std::strcmp(a, "--imx") == 0) {
      cfg.imx = 1;
    } else if (std::strcmp(a, "--dual") == 0) {
      // --dual also sets imx, because the library refuses a dual configuration without it.
      cfg.imx = 1;
      cfg.dual = 1;
    } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      // Help prints the same text as a usage error but exits with 0.
      usage();
      return 0;
    } else if (a[0] == '-' || out != nullptr) {
      std::fprintf(stderr, "veriviri_samplegen: unexpected argument %s\n", a);
      return usage();
    } else {
      out = a;
    }
  }
  if (out == nullptr) return usage();
  // The range checks on frames and fps happen inside samplegen_write; its result code picks the
  // message and the exit status.
  const int r = samplegen_write(out, &cfg);
  switch (r) {
    case SAMPLEGEN_OK: {
      samplegen_geometry_t geo;
      // Reached only after a successful write of the same configuration, so the geometry call
      // passes its checks and fills geo.
      samplegen_geometry(&cfg, &geo);
      std::printf("wrote %s: %u frames of %ux%u (%s, format 0x%x) at %u fps\n", out, cfg.frames,
                  geo.width, geo.height, geo.product, geo.frame_format, cfg.fps);
    }
      return 0;
    case SAMPLEGEN_ERR_UNSUPPORTED:
      std::fprintf(stderr, "veriviri_samplegen: the IMX camera family is not available yet\n");
      return 1;
    case SAMPLEGEN_ERR_ARG:
      std::fprintf(stderr, "veriviri_samplegen: frames must be 1 to 100000, fps 1 to 1000\n");
      return 2;
    default:
      std::fprintf(stderr, "veriviri_samplegen: cannot write %s\n", out);
      return 1;
  }
}
