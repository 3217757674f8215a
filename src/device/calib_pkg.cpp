// Calibration package check and the guarded extraction of its zip archive.
#include "device/calib_pkg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log_internal.h"
#include "core/wire.h"

namespace veriviri {

// Reads only bytes 0 to 17 of `hdr`, so the caller must supply at least kCalibPkgHeaderLen bytes.
CalibPkgHeader calib_pkg_decode(const uint8_t *hdr) {
  CalibPkgHeader h;
  h.valid = hdr[0];
  h.pack = hdr[1];
  h.ts = wire::load_le32(hdr + 6);
  h.fsize = wire::load_le32(hdr + 10);
  h.dsize = wire::load_le32(hdr + 14);
  return h;
}

bool calib_pkg_header_ok(const CalibPkgHeader &h, uint64_t file_len) {
  // The sum is widened to 64 bits so it cannot wrap; in 32 bits, dsize 0xFFFFFFF0 plus 18 would
  // become 2 and pass.
  return h.valid != 0 && h.fsize == file_len && h.dsize != 0 && h.ts != 0 &&
         uint64_t(h.fsize) >= uint64_t(h.dsize) + kCalibPkgHeaderLen;
}

namespace {

const char *action_text(ZipEntryAction a) {
  switch (a) {
    case ZipEntryAction::kRefuseName:
      return "absolute, \"..\" or empty name";
    case ZipEntryAction::kRefuseOutside:
      return "would land outside the folder";
    case ZipEntryAction::kRefuseType:
      return "not a regular file";
    case ZipEntryAction::kRefuseSize:
      return "too large";
    case ZipEntryAction::kRefuseUnreadable:
      return "unreadable entry";
    // kWrite has no case of its own and is reported through this default.
    default:
      return "written";
  }
}

// The name's path components without "." and empty ones; false for a name that must not be
// used: empty, absolute, with a ".." component or a backslash (a separator elsewhere).
bool split_name(const std::string &name, std::vector<std::string> *parts) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  size_t at = 0;
  // The `<=` bound and the clamp of npos to the length make the text after the last slash count as
  // a component. For "a/./b/" this yields {a, b}.
  while (at <= name.size()) {
    const size_t end = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, end - at);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    at = end + 1;
  }
  // A name made only of "." and empty components, such as "./", yields no parts and is refused.
  return !parts->empty();
}

bool is_symlink(const std::string &path) {
  struct stat st;
  // lstat reports the link itself rather than its target. A path that does not exist counts as no
  // link.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ZipEntryPlan judge(zip_t *za, zip_uint64_t i, const std::string &folder) {
  ZipEntryPlan p;
  zip_stat_t st;
  zip_stat_init(&st);
  // An entry whose name cannot be read keeps the default kRefuseUnreadable action and is named by
  // its index, e.g. "#3".
  if (zip_stat_index(za, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
      st.name == nullptr) {
    p.name = "#" + std::to_string(i);
    return p;
  }
  p.name = st.name;
  p.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  std::vector<std::string> parts;
  if (!split_name(p.name, &parts)) {
    p.action = ZipEntryAction::kRefuseName;
    return p;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // split_name has already ruled out an empty name. A trailing slash marks a directory entry.
  const bool dir_name = p.name.back() == '/';
  bool regular = !dir_name;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    // For Unix archives the mode sits in the upper 16 bits of the attributes. An entry recording
    // no file type is still taken as a regular file.
    const mode_t mode = mode_t(attr >> 16);
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) regular = false;
  }
  if (!regular) {
    p.action = ZipEntryAction::kRefuseType;
    return p;
  }
  // An entry whose size libzip does not report is refused along with oversized ones.
  if ((st.valid & ZIP_STAT_SIZE) == 0 || p.size > kCalibEntryMaxSize) {
    p.action = ZipEntryAction::kRefuseSize;
    return p;
  }
  // A symbolic link on the way (or at the name itself) would carry the file elsewhere.
  std::string path = folder;
  // Each prefix is checked in turn. For folder "out/" and parts {a, b}, that is "out/a" and then
  // "out/a/b".
  for (size_t k = 0; k < parts.size(); ++k) {
    path += parts[k];
    if (is_symlink(path)) {
      p.action = ZipEntryAction::kRefuseOutside;
      return p;
    }
    if (k + 1 < parts.size()) path += '/';
  }
  p.dest = path;
  p.action = ZipEntryAction::kWrite;
  return p;
}

// Creates the directories between `folder` and the file `dest`; no link is followed.
bool make_parents(const std::string &folder, const std::string &dest) {
  // The search starts after the folder, so only directories below it are created. Dest
  // "out/a/b/c.bin" yields "out/a" and then "out/a/b".
  size_t at = folder.size();
  for (;;) {
    const size_t slash = dest.find('/', at);
    if (slash == std::string::npos) return true;
    const std::string dir = dest.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    // Each directory, new or existing, must really be a directory and not a link.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    at = slash + 1;
  }
}

// Copies one entry into a file created for it; false (after removing a partial file) when it
// cannot be read whole or written.
bool write_entry(zip_t *za, zip_uint64_t i, const ZipEntryPlan &p, const std::string &folder) {
  static const char *const fn = "zip_extract_to_folder";
  if (!make_parents(folder, p.dest)) {
    VV_LOG_ERR("[%s] cannot create the folders of %s\n", fn, p.dest.c_str());
    return false;
  }
  // O_NOFOLLOW refuses a link at the file itself; an existing regular file is truncated and
  // overwritten.
  const int fd = ::open(p.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0644);
  if (fd < 0) {
    VV_LOG_ERR("[%s] cannot create %s: %s\n", fn, p.dest.c_str(), std::strerror(errno));
    return false;
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> zf(zip_fopen_index(za, i, 0), zip_fclose);
  bool ok = zf != nullptr;
  uint64_t total = 0;
  std::vector<uint8_t> buf(65536);
  while (ok) {
    const zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    total += uint64_t(n);
    // Writing stops as soon as the entry yields more bytes than its reported size.
    ok = total <= p.size && ::write(fd, buf.data(), size_t(n)) == n;
  }
  // The descriptor is always closed, and the byte count must match the size exactly, so a short
  // entry also fails.
  ok = ::close(fd) == 0 && ok && total == p.size;
  if (!ok) {
    VV_LOG_ERR("[%s] cannot extract %s\n", fn, p.name.c_str());
    ::unlink(p.dest.c_str());
  }
  return ok;
}

}  // namespace

std::vector<ZipEntryPlan> zip_extraction_plan(zip_t *za, const std::string &folder) {
  std::vector<ZipEntryPlan> plan;
  // A negative count, meaning an error, leaves the plan empty.
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) plan.push_back(judge(za, zip_uint64_t(i), folder));
  return plan;
}

int zip_extract_to_folder(const char *path, const std::string &folder,
                          int (*on_entry)(const char *name, void *arg), void *arg) {
  static const char *const fn = "zip_extract_to_folder";
  int err = 0;
  std::unique_ptr<zip_t, void (*)(zip_t *)> za(zip_open(path, ZIP_RDONLY, &err), zip_discard);
  if (!za) {
    VV_LOG_ERR("[%s] cannot open the archive %s (libzip error %d)\n", fn, path, err);
    return -1;
  }
  // The whole plan is made before anything is written, so the link checks see the folder as it
  // was. Plan index i is archive entry i.
  const std::vector<ZipEntryPlan> plan = zip_extraction_plan(za.get(), folder);
  int written = 0;
  bool failed = false;
  for (size_t i = 0; i < plan.size(); ++i) {
    const ZipEntryPlan &p = plan[i];
    if (p.action != ZipEntryAction::kWrite) {
      VV_LOG_WRN("[%s] archive entry %s refused: %s\n", fn, p.name.c_str(), action_text(p.action));
      continue;
    }
    // A failed entry does not stop the remaining ones.
    if (!write_entry(za.get(), zip_uint64_t(i), p, folder)) {
      failed = true;
      continue;
    }
    ++written;
    if (on_entry != nullptr) on_entry(p.name.c_str(), arg);
  }
  // Returns -1 when any write failed, even if others succeeded. Refused entries are not failures.
  return failed ? -1 : written;
}

}  // namespace veriviri
