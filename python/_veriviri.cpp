// The extension module behind the Python package `veriviri`: devices, capture and frame products
// on the library's public C API, with NumPy arrays for images and clouds.
//
// Lifetimes: a Device owns one handle from tovix_dev_open_by_uri through a shared Handle record
// that every Frame of the device also holds. Calls on the handle take the record's lock shared;
// close takes it exclusively after stopping capture (which wakes a waiting retrieval), so no call
// ever runs on a freed handle. Every array handed to Python owns its memory or is a read-only view
// of a buffer that the array itself keeps alive; no array points into a library buffer.
//
// Threads: the GIL is released around every call that may wait or decode (open, close,
// retrieval, decoding, point clouds) and always before the handle's lock is taken, so a thread
// holding the lock never waits for the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <veriviri/veriviri.h>

namespace py = pybind11;

namespace veriviri::python {
namespace {

// Result code of calls that report failure only (a NULL handle, false, a zero count).
constexpr int kFailed = -1;

// A library failure: the code (a capture error code, or kFailed) and what was attempted. The
// translator below turns it into veriviri.Error with the code's name.
struct LibraryError : std::runtime_error {
  LibraryError(int c, const std::string &what) : std::runtime_error(what), code(c) {}
  int code;
};

// The library's process-wide start, path prefix and log levels; touched with the GIL held only,
// which serialises it as the library asks.
struct LibraryState {
  bool started = false;
  int open_devices = 0;
};
LibraryState g_library;

void start_library() {
  if (g_library.started) return;
  tovix_init("");
  // Console quiet by default: a library used from Python reports through exceptions.
  tovix_log_cfg(QZ_LOG_ERROR + 1, QZ_LOG_INFO, 0);
  g_library.started = true;
}

// Recycled image memory. A frame loop would otherwise take fresh megabytes from the system for
// every frame (raw copy, distance, cloud) and fault them in again each time; blocks of a size
// seen before are kept for reuse instead. A block returns here only when nothing uses it any
// more: an array's capsule or a frame holds it until then. Never destroyed, so that arrays
// freed late in the interpreter's exit still have somewhere to go.
class BufferPool {
 public:
  static BufferPool &get() {
    static BufferPool *pool = new BufferPool;
    return *pool;
  }
  void *take(size_t bytes) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = free_.find(bytes);
      if (it != free_.end() && !it->second.empty()) {
        void *p = it->second.back();
        it->second.pop_back();
        return p;
      }
    }
    return ::operator new(bytes, std::align_val_t(64));
  }
  void give(void *p, size_t bytes) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<void *> &list = free_[bytes];
      if (list.size() < kKeepPerSize) {
        list.push_back(p);
        return;
      }
    }
    ::operator delete(p, std::align_val_t(64));
  }

 private:
  static constexpr size_t kKeepPerSize = 8;
  std::mutex lock_;
  std::unordered_map<size_t, std::vector<void *>> free_;  // guarded by lock_
};

// One block of the pool, handed back when the last owner lets go.
struct Block {
  explicit Block(size_t n) : bytes(n), data(BufferPool::get().take(n)) {}
  ~Block() { BufferPool::get().give(data, bytes); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  size_t bytes;
  void *data;
};

// A NumPy array over `block` that keeps the block alive.
template <typename T>
py::array_t<T> block_array(std::shared_ptr<Block> block, std::vector<py::ssize_t> shape) {
  T *data = static_cast<T *>(block->data);
  auto keep = new std::shared_ptr<Block>(std::move(block));
  py::capsule owner(keep, [](void *p) { delete static_cast<std::shared_ptr<Block> *>(p); });
  return py::array_t<T>(shape, data, owner);
}

// A NumPy array of `shape` over fresh (recycled, uninitialised) memory of its own.
template <typename T>
py::array_t<T> new_array(std::vector<py::ssize_t> shape) {
  size_t n = sizeof(T);
  for (py::ssize_t d : shape) n *= size_t(d);
  return block_array<T>(std::make_shared<Block>(n == 0 ? 1 : n), std::move(shape));
}

// Shared state of one open handle; see the lifetime notes at the top.
struct Handle {
  std::shared_mutex lock;          // shared: calls on dev; exclusive: close
  tovix_dev_t *dev = nullptr;      // guarded by lock; NULL once closed
  std::mutex retrieval;            // one retrieval at a time, as the library requires
  size_t capacity = 0;             // guarded by retrieval: bytes of a retrieval block
  std::shared_ptr<Block> next;     // guarded by retrieval: the next frame is taken into it
  int32_t capture_error = 0;       // guarded by retrieval: the error that ended the capture
  uint32_t width = 0, height = 0;  // geometry read at open
};

// Error callbacks carry only the device: this table finds the Handle of a device. The callback
// runs inside a retrieval on the retrieving thread, which holds that Handle's retrieval lock.
std::mutex g_handles_lock;
std::unordered_map<const tovix_dev_t *, Handle *> g_handles;  // guarded by g_handles_lock

bool on_capture_error(tovix_dev_t *dev, int32_t code, int32_t) {
  if (code == TOVIX_ERR_CAP_FRAME_DISCARD || code == TOVIX_ERR_CAP_TIMEOUT) return true;
  std::lock_guard<std::mutex> guard(g_handles_lock);
  auto it = g_handles.find(dev);
  if (it != g_handles.end()) it->second->capture_error = code;
  return false;
}

// Runs `f(dev)` with the GIL released and the handle's lock held shared.
template <typename F>
auto with_device(Handle &h, F &&f) {
  py::gil_scoped_release nogil;
  std::shared_lock<std::shared_mutex> guard(h.lock);
  if (h.dev == nullptr) throw LibraryError(kFailed, "the device is closed");
  return f(h.dev);
}

tovix_param_item_t read_param(tovix_dev_t *dev, uint32_t id) {
  tovix_param_item_t item;
  std::memset(&item, 0, sizeof(item));
  item.item_id = id;
  if (!tovix_param_batch_get(dev, &item, 1)) {
    throw LibraryError(kFailed, "reading parameter " + std::to_string(id) + " failed");
  }
  return item;
}

// One raw frame taken from a device: its information and its own copy of the bytes.
class Frame {
 public:
  // `raw` holds the frame's bytes (info.frame_size of them) and belongs to the frame.
  Frame(std::shared_ptr<Handle> h, const tovix_frame_info_t &info, std::shared_ptr<Block> raw)
      : handle_(std::move(h)), info_(info), raw_(std::move(raw)) {}

  const tovix_frame_info_t &info() const { return info_; }

  // Read-only view of the raw bytes; the array keeps the frame's copy alive.
  py::array_t<uint8_t> raw() const {
    auto a = block_array<uint8_t>(raw_, {py::ssize_t(info_.frame_size)});
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
  }

  py::array_t<float> distance() {
    auto out = new_array<float>(shape2());
    const float *d = cached_distance();
    std::memcpy(out.mutable_data(), d, pixels() * sizeof(float));
    return out;
  }

  py::array_t<uint16_t> distance_mm() {
    auto out = new_array<uint16_t>(shape2());
    uint16_t *dst = out.mutable_data();
    decode("distance", [&](tovix_dev_t *dev) {
      return tovix_frame_get_dist_u16(dev, dst, int(pixels()), raw_->data, int(info_.frame_size),
                                      &info_);
    });
    return out;
  }

  py::array gray(const std::string &dtype) {
    if (dtype == "uint16") {
      auto out = new_array<uint16_t>(shape2());
      uint16_t *dst = out.mutable_data();
      decode("gray", [&](tovix_dev_t *dev) {
        return tovix_frame_get_gray_u16(dev, dst, int(pixels()), raw_->data,
                                        int(info_.frame_size), &info_);
      });
      return std::move(out);
    }
    if (dtype != "float32") throw py::value_error("gray(): dtype must be 'float32' or 'uint16'");
    auto out = new_array<float>(shape2());
    float *dst = out.mutable_data();
    decode("gray", [&](tovix_dev_t *dev) {
      return tovix_frame_get_gray_f32(dev, dst, int(pixels()), raw_->data, int(info_.frame_size),
                                      &info_);
    });
    return std::move(out);
  }

  // H x W x 3 clouds from the frame's distance, or from `dist` (H x W float32 metres) when given.
  py::array_t<float> points(py::object dist, bool pcl) {
    py::array_t<float, py::array::c_style | py::array::forcecast> given;
    const float *src = nullptr;
    if (!dist.is_none()) {
      given = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(dist);
      if (!given || given.ndim() != 2 || given.shape(0) != py::ssize_t(info_.height) ||
          given.shape(1) != py::ssize_t(info_.width)) {
        throw py::value_error("distance must be a float32 array of the frame's height x width");
      }
      src = given.data();
    } else {
      src = cached_distance();
    }
    auto out = new_array<float>({py::ssize_t(info_.height), py::ssize_t(info_.width), 3});
    float *xyz = out.mutable_data();
    const int n = int(pixels());
    const int written = with_device(*handle_, [&](tovix_dev_t *dev) {
      return pcl ? tovix_frame_get_pcl(dev, xyz, 3 * n, src, n, int(info_.width),
                                       int(info_.height), nullptr)
                 : tovix_frame_get_points(dev, xyz, 3 * n, src, n, int(info_.width),
                                          int(info_.height), nullptr);
    });
    if (written != n) throw LibraryError(kFailed, "the point cloud could not be computed");
    return out;
  }

  // H x W x 3 RGB bytes of the distance through the library's shared colour map.
  py::array_t<uint8_t> colorize(float range_min, float range_max) {
    const float *d = cached_distance();
    auto out = new_array<uint8_t>({py::ssize_t(info_.height), py::ssize_t(info_.width), 3});
    uint8_t *rgb = out.mutable_data();
    const int n = int(pixels());
    int painted = 0;
    {
      py::gil_scoped_release nogil;
      // Layout 2 puts the colour's high byte first: red, green, blue.
      painted = tovix_cmap_dist_f32_to_RGB(rgb, 3 * n, d, n, 2, range_min, range_max);
    }
    if (painted != n) throw LibraryError(kFailed, "the distance could not be colour-mapped");
    return out;
  }

 private:
  size_t pixels() const { return size_t(info_.width) * info_.height; }
  std::vector<py::ssize_t> shape2() const {
    return {py::ssize_t(info_.height), py::ssize_t(info_.width)};
  }

  template <typename F>
  void decode(const char *what, F &&f) {
    const int n = with_device(*handle_, f);
    if (size_t(n) != pixels() || n == 0) {
      throw LibraryError(kFailed, std::string("decoding the ") + what + " image failed");
    }
  }

  // The float distance, decoded once per frame: points() and colorize() reuse it and
  // distance() hands out copies, so a caller's changes never reach later products.
  const float *cached_distance() {
    if (!distance_) {
      auto d = std::make_unique<Block>(pixels() * sizeof(float));
      float *dst = static_cast<float *>(d->data);
      decode("distance", [&](tovix_dev_t *dev) {
        return tovix_frame_get_dist_f32(dev, dst, int(pixels()), raw_->data,
                                        int(info_.frame_size), &info_);
      });
      // Another thread may have decoded it meanwhile (the GIL is released while decoding);
      // the first result stays, so that a pointer handed out never dangles.
      if (!distance_) distance_ = std::move(d);
    }
    return static_cast<const float *>(distance_->data);
  }

  std::shared_ptr<Handle> handle_;
  tovix_frame_info_t info_;
  std::shared_ptr<Block> raw_;         // the frame's own copy of the raw bytes
  std::unique_ptr<Block> distance_;    // float distance, decoded on first use
};

class Device {
 public:
  explicit Device(const std::string &uri) : handle_(std::make_shared<Handle>()) {
    start_library();
    tovix_dev_t *dev = nullptr;
    {
      py::gil_scoped_release nogil;
      dev = tovix_dev_open_by_uri(uri.c_str());
    }
    if (dev == nullptr) throw LibraryError(kFailed, "cannot open '" + uri + "'");
    handle_->dev = dev;
    ++g_library.open_devices;
    {
      std::lock_guard<std::mutex> guard(g_handles_lock);
      g_handles[dev] = handle_.get();
    }
    tovix_param_item_t item;
    std::memset(&item, 0, sizeof(item));
    item.item_id = PARAM_INFO_FRAME;
    {
      py::gil_scoped_release nogil;
      if (tovix_param_batch_get(dev, &item, 1)) {
        handle_->width = uint32_t(item.val[0]) | uint32_t(item.val[1]) << 8;
        handle_->height = uint32_t(item.val[2]) | uint32_t(item.val[3]) << 8;
      }
    }
    char buf[512];
    if (tovix_dev_get_uri(dev, buf, sizeof(buf)) != nullptr) uri_ = buf;
    else uri_ = uri;
  }
  ~Device() {
    try {
      close();
    } catch (...) {
    }
  }

  void close() {
    Handle &h = *handle_;
    bool closed_now = false;
    {
      py::gil_scoped_release nogil;
      {
        std::shared_lock<std::shared_mutex> guard(h.lock);
        if (h.dev == nullptr) return;
        // Wakes a retrieval waiting on another thread, so that it lets go of the lock.
        tovix_cap_stop(h.dev);
      }
      std::unique_lock<std::shared_mutex> guard(h.lock);
      if (h.dev != nullptr) {
        {
          std::lock_guard<std::mutex> table(g_handles_lock);
          g_handles.erase(h.dev);
        }
        tovix_dev_close(h.dev);
        h.dev = nullptr;
        closed_now = true;
      }
    }
    if (closed_now) --g_library.open_devices;
  }

  bool closed() const {
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_mutex> guard(handle_->lock);
    return handle_->dev == nullptr;
  }

  py::dict identity() {
    std::string product, vendor, serial;
    uint32_t type = 0;
    uint64_t dev_id = 0;
    std::vector<uint16_t> version;
    int lens_source = -1;
    with_device(*handle_, [&](tovix_dev_t *dev) {
      product = dev->product;
      vendor = dev->vendor;
      serial = dev->serial;
      type = dev->type;
      dev_id = dev->dev_id;
      version.assign(dev->version, dev->version + 4);
      lens_source = tovix_dev_get_lens_source(dev);
      return 0;
    });
    py::dict d;
    d["uri"] = uri_;
    d["product"] = product;
    d["vendor"] = vendor;
    d["serial"] = serial;
    d["transport"] = type;
    d["dev_id"] = dev_id;
    d["version"] = py::tuple(py::cast(version));
    d["width"] = handle_->width;
    d["height"] = handle_->height;
    d["lens_source"] = lens_source;
    return d;
  }

  py::bytes param_get(uint32_t id) {
    const tovix_param_item_t item =
        with_device(*handle_, [&](tovix_dev_t *dev) { return read_param(dev, id); });
    // The library answers PARAM_LENS itself, filling four floats without setting val_len.
    const size_t n = id == PARAM_LENS ? 4 * sizeof(float)
                                      : std::min<size_t>(item.val_len, sizeof(item.val));
    return py::bytes(reinterpret_cast<const char *>(item.val), n);
  }

  void param_set(uint32_t id, const std::string &value) {
    tovix_param_item_t item;
    std::memset(&item, 0, sizeof(item));
    if (value.size() > sizeof(item.val)) throw py::value_error("a parameter holds at most 18 bytes");
    item.item_id = id;
    item.val_len = uint8_t(value.size());
    std::memcpy(item.val, value.data(), value.size());
    const bool ok =
        with_device(*handle_, [&](tovix_dev_t *dev) { return tovix_param_batch_set(dev, &item, 1); });
    if (!ok) throw LibraryError(kFailed, "writing parameter " + std::to_string(id) + " failed");
  }

  void filter(uint32_t id, bool enable, const std::string &param) {
    tovix_filter_param_t p;
    std::memset(&p, 0, sizeof(p));
    std::memcpy(&p, param.data(), std::min(param.size(), sizeof(p)));
    const int32_t r = with_device(*handle_, [&](tovix_dev_t *dev) {
      return enable ? tovix_filter_enable(dev, id, &p) : tovix_filter_disable(dev, id);
    });
    if (r == 1) return;
    throw LibraryError(kFailed, std::string(enable ? "enabling" : "disabling") + " filter " +
                                    std::to_string(id) +
                                    (r == 0 ? " was refused" : " failed: no chip driver"));
  }

  // Configures and starts a capture; `record` "" records nothing.
  void start(const std::string &record, bool loop, bool save_dist, bool save_gray,
             uint32_t ring) {
    Handle &h = *handle_;
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> retrieval(h.retrieval);
    std::shared_lock<std::shared_mutex> guard(h.lock);
    if (h.dev == nullptr) throw LibraryError(kFailed, "the device is closed");
    tovix_cap_cfg_t cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.frame_buffer = ring;
    cfg.on_cap_err = on_capture_error;
    cfg.replay_loop = loop ? 1 : 0;
    if (!record.empty()) {
      cfg.save_replay = 1;
      cfg.save_dist = save_dist ? 1 : 0;
      cfg.save_gray = save_gray ? 1 : 0;
      cfg.replay_file = record.c_str();
    }
    tovix_cap_config_set(h.dev, &cfg);
    h.capture_error = 0;
    // Room for the largest raw frames (two exposures of 16 bytes per pixel) with a margin; a
    // larger frame makes the blocks grow. Only the bytes a frame fills are ever touched.
    size_t bytes = size_t(h.width) * h.height * 32;
    if (bytes < (4u << 20)) bytes = 4u << 20;
    if (h.capacity < bytes) {
      h.capacity = bytes;
      h.next.reset();
    }
    if (!tovix_cap_start(h.dev)) throw LibraryError(kFailed, "cannot start capture");
  }

  // Stops the capture; nothing to do once the device is closed.
  void stop() {
    Handle &h = *handle_;
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_mutex> guard(h.lock);
    if (h.dev != nullptr) tovix_cap_stop(h.dev);
  }

  bool capturing() {
    return with_device(*handle_, [](tovix_dev_t *dev) { return tovix_cap_is_ongoing(dev); });
  }

  // The next frame, or None when the capture ended (the recording's end, a stop, the device's
  // close); raises on capture errors and when nothing came in `patience` retrieval deadlines.
  py::object read(int patience) {
    Handle &h = *handle_;
    std::unique_ptr<Frame> frame;
    int32_t r = 0;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> retrieval(h.retrieval);
      std::shared_lock<std::shared_mutex> guard(h.lock);
      // A device closed meanwhile (by another thread) ends the capture like a stop.
      r = TOVIX_ERR_CAP_WRONG_STATE;
      tovix_frame_info_t info;
      for (int timeouts = 0; h.dev != nullptr;) {
        // Frames are taken straight into a block that the frame then keeps: no second copy.
        if (!h.next) h.next = std::make_shared<Block>(h.capacity);
        r = tovix_cap_get_frames(h.dev, 1, h.next->data, uint32_t(h.capacity), &info);
        if (r > 0) {
          if (info.frame_size > h.capacity) {
            // Taken out of the ring but not copied: make room and take the next one.
            h.capacity = size_t(info.frame_size) * 2;
            h.next.reset();
            continue;
          }
          if (info.frame_format == TOVIX_FRAME_FORMAT_CALIB || info.frame_size == 0) continue;
          break;
        }
        if (r < 0) break;
        if (h.capture_error != 0) {
          r = h.capture_error;
          break;
        }
        if (++timeouts >= patience) {
          r = TOVIX_ERR_CAP_TIMEOUT;
          break;
        }
      }
      if (r > 0) frame = std::make_unique<Frame>(handle_, info, std::move(h.next));
    }
    if (frame) return py::cast(std::move(frame));
    if (r == TOVIX_ERR_CAP_EOF || r == TOVIX_ERR_CAP_WRONG_STATE || r == TOVIX_ERR_CAP_CANCEL) {
      return py::none();
    }
    throw LibraryError(r, "capture failed");
  }

  int32_t seek(int32_t pos, int32_t whence) {
    const int32_t r = with_device(*handle_, [&](tovix_dev_t *dev) {
      return tovix_cap_seek_frame(dev, pos, whence);
    });
    if (r < 0) throw LibraryError(kFailed, "seeking failed (not a recording, or out of range)");
    return r;
  }

  // Frames of a recording: the position of its end, the playback position put back.
  int32_t frame_count() {
    return with_device(*handle_, [&](tovix_dev_t *dev) {
      if (dev->type != TOVIX_LL_TYPE_FILE) return int32_t(0);
      const int32_t here = tovix_cap_seek_frame(dev, 0, 1);
      const int32_t n = tovix_cap_seek_frame(dev, 0, 2);
      tovix_cap_seek_frame(dev, here < 0 ? 0 : here, 0);
      return n < 0 ? int32_t(0) : n;
    });
  }

  const std::string &uri() const { return uri_; }

 private:
  std::shared_ptr<Handle> handle_;
  std::string uri_;
};

py::list list_devices() {
  start_library();
  std::vector<tovix_dev_t> list(64);
  int n = 0;
  {
    py::gil_scoped_release nogil;
    n = tovix_dev_list(list.data(), int(list.size()));
  }
  py::list out;
  for (int i = 0; i < n; ++i) {
    const tovix_dev_t &d = list[size_t(i)];
    char uri[512];
    py::dict rec;
    rec["uri"] = tovix_dev_get_uri(&d, uri, sizeof(uri)) != nullptr ? std::string(uri) : "";
    rec["transport"] = d.type;
    rec["product"] = std::string(d.product);
    rec["vendor"] = std::string(d.vendor);
    rec["serial"] = std::string(d.serial);
    out.append(rec);
  }
  return out;
}

void configure(const std::string &log_file, uint32_t console_level, uint32_t file_level,
               py::object data_dir) {
  if (g_library.open_devices > 0) {
    throw LibraryError(kFailed, "configure() must come before any device is opened");
  }
  if (g_library.started) tovix_uninit();
  g_library.started = false;
  tovix_init(log_file.c_str());
  tovix_log_cfg(console_level, file_level, 0);
  g_library.started = true;
  if (!data_dir.is_none()) {
    const std::string dir = py::str(data_dir);
    if (tovix_path_cfg(dir.c_str()) != 0) {
      throw LibraryError(kFailed, "cannot use the data directory '" + dir + "'");
    }
  }
}

}  // namespace
}  // namespace veriviri::python

PYBIND11_MODULE(_veriviri, m) {
  using namespace veriviri::python;
  m.doc() = "Low-level extension of the veriviri package; use the `veriviri` package instead.";

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const LibraryError &e) {
      py::object cls = py::module_::import("veriviri._errors").attr("Error");
      py::object err = cls(e.code, tovix_error_name(e.code), e.what());
      PyErr_SetObject(cls.ptr(), err.ptr());
    }
  });

  py::class_<Frame>(m, "Frame")
      .def_property_readonly("info",
                             [](const Frame &f) {
                               const tovix_frame_info_t &i = f.info();
                               py::dict d;
                               d["index"] = i.frame_idx;
                               d["format"] = i.frame_format;
                               d["size"] = i.frame_size;
                               d["width"] = i.width;
                               d["height"] = i.height;
                               d["pixel_bytes"] = i.pixel_bytes;
                               d["temp_sensor"] = i.temp_cb;
                               d["temp_illumination"] = i.temp_ib;
                               d["ts_sec"] = i.ts_sec;
                               d["ts_usec"] = i.ts_usec;
                               return d;
                             })
      .def_property_readonly("raw", &Frame::raw)
      .def("distance", &Frame::distance)
      .def("distance_mm", &Frame::distance_mm)
      .def("gray", &Frame::gray, py::arg("dtype") = "float32")
      .def("points", [](Frame &f, py::object d) { return f.points(d, false); },
           py::arg("distance") = py::none())
      .def("points_pcl", [](Frame &f, py::object d) { return f.points(d, true); },
           py::arg("distance") = py::none())
      .def("colorize", &Frame::colorize, py::arg("range_min"), py::arg("range_max"));

  py::class_<Device>(m, "Device")
      .def(py::init<const std::string &>(), py::arg("uri"))
      .def("close", &Device::close)
      .def_property_readonly("closed", &Device::closed)
      .def_property_readonly("uri", &Device::uri)
      .def("identity", &Device::identity)
      .def("param_get", &Device::param_get, py::arg("id"))
      .def("param_set",
           [](Device &d, uint32_t id, py::bytes v) { d.param_set(id, std::string(v)); },
           py::arg("id"), py::arg("value"))
      .def("filter",
           [](Device &d, uint32_t id, bool enable, py::bytes p) {
             d.filter(id, enable, std::string(p));
           },
           py::arg("id"), py::arg("enable"), py::arg("param"))
      .def("start", &Device::start, py::arg("record"), py::arg("loop"), py::arg("save_dist"),
           py::arg("save_gray"), py::arg("ring"))
      .def("stop", &Device::stop)
      .def_property_readonly("capturing", &Device::capturing)
      .def("read", &Device::read, py::arg("patience"))
      .def("seek", &Device::seek, py::arg("pos"), py::arg("whence"))
      .def("frame_count", &Device::frame_count);

  m.def("list_devices", &list_devices);
  m.def("configure", &configure, py::arg("log_file"), py::arg("console_level"),
        py::arg("file_level"), py::arg("data_dir"));
  m.def("version", [] { return std::string(tovix_version()); });
  m.def("error_name", [](int code) { return std::string(tovix_error_name(code)); });
}
