#include "flashsim/flashsim_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"

namespace flashsim {

namespace {

// UBI's own figures: the VID header, the volumes it keeps for itself, and the share of erase blocks
// held back for blocks that go bad (per 1024).
constexpr uint32_t UBI_VID_HDR_SIZE = 64;
constexpr uint32_t UBI_LAYOUT_PEBS = 2;
constexpr uint32_t UBI_WL_PEBS = 1;
constexpr uint32_t UBI_EBA_PEBS = 1;
constexpr uint32_t UBI_BEB_LIMIT = 20;
// attach and ubi_of_mtd scan device numbers 0 to 31.
constexpr int UBI_MAX_DEVICES = 32;
// load_volumes scans ids 0 to 127.
constexpr int UBI_MAX_VOLUMES = 128;

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Output longer than 511 characters is cut.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

bool read_u32(const std::string &path, uint32_t *v) {
  std::string t;
  if (!read_text(path, &t)) return false;
  char *end = nullptr;
  errno = 0;
  // Base 0; trailing text such as the newline is ignored, and values above 32 bits fail.
  const unsigned long long n = strtoull(t.c_str(), &end, 0);
  if (errno != 0 || end == t.c_str() || n > UINT32_MAX) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

void mkdirs(const std::string &device_path) {
  std::string full = root_path(device_path);
  // Creates every prefix, the last component included; errors such as an existing folder are
  // ignored.
  for (size_t i = 1; i <= full.size(); ++i) {
    if (i == full.size() || full[i] == '/') mkdir(full.substr(0, i).c_str(), 0755);
  }
}

// Rounds v up to a multiple of a; a of 0 or 1 leaves v. align_up(2112, 2048) is 4096.
uint32_t align_up(uint32_t v, uint32_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

std::string ubi_image(int mtd, const char *rest) { return mtd_state(mtd, "ubi") + rest; }

std::string volume_dir(int mtd, int id) { return ubi_image(mtd, fmt("/vol%d", id).c_str()); }

std::string text_of(uint64_t v) { return std::to_string(v) + "\n"; }

}  // namespace

std::string mtd_sysfs(int num, const char *attr) { return fmt("/sys/class/mtd/mtd%d/%s", num, attr); }
std::string mtd_state(int num, const char *file) { return fmt("/flashsim/mtd%d/%s", num, file); }
std::string ubi_sysfs(int ubi, int vol, const char *attr) {
  return vol < 0 ? fmt("/sys/class/ubi/ubi%d/%s", ubi, attr) : fmt("/sys/class/ubi/ubi%d_%d/%s", ubi, vol, attr);
}

bool read_text(const std::string &device_path, std::string *out) {
  const int fd = open(root_path(device_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(r));
  close(fd);
  // True only when reading reached end of file; on an error out may hold part of the text.
  return r == 0;
}

bool write_text(const std::string &device_path, const std::string &text) {
  const size_t slash = device_path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(device_path.substr(0, slash));
  const std::string full = root_path(device_path);
  // Writes a .new file and renames it over the target, so a reader sees either the old text or the
  // new one whole.
  const std::string tmp = full + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok && rename(tmp.c_str(), full.c_str()) == 0;
}

// Creates the file if missing and never truncates it. It writes [from, to) in 64 KiB chunks and
// extends the file when to is past its end; from >= to writes nothing.
bool fill(const std::string &device_path, uint64_t from, uint64_t to, uint8_t byte) {
  const int fd = open(root_path(device_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint8_t buf[65536];
  memset(buf, byte, sizeof buf);
  bool ok = true;
  for (uint64_t at = from; ok && at < to;) {
    const size_t n = static_cast<size_t>(to - at < sizeof buf ? to - at : sizeof buf);
    ok = pwrite(fd, buf, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    at += n;
  }
  close(fd);
  return ok;
}

bool load_geometry(int num, MtdGeometry *g) {
  std::string name, type;
  if (!read_text(mtd_sysfs(num, "name"), &name) || !read_text(mtd_sysfs(num, "type"), &type)) return false;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  g->num = num;
  g->name = name;
  // NAND when the type starts with "nand" or "mlc-nand"; anything else counts as NOR.
  g->nand = type.rfind("nand", 0) == 0 || type.rfind("mlc-nand", 0) == 0;
  if (!read_u32(mtd_sysfs(num, "size"), &g->size) || !read_u32(mtd_sysfs(num, "erasesize"), &g->erasesize) ||
      !read_u32(mtd_sysfs(num, "writesize"), &g->writesize) || !read_u32(mtd_sysfs(num, "oobsize"), &g->oobsize)) {
    return false;
  }
  // Fails unless size is a whole number of erase blocks.
  return g->erasesize > 0 && g->writesize > 0 && g->size % g->erasesize == 0;
}

std::set<uint32_t> load_blocks(int num, const char *file) {
  std::set<uint32_t> s;
  std::string t;
  if (!read_text(mtd_state(num, file), &t)) return s;
  const char *p = t.c_str();
  char *end = nullptr;
  // Numbers may be separated by whitespace and may be hex. A missing file gives an empty set, and
  // parsing stops at the first non-number.
  for (;;) {
    const unsigned long v = strtoul(p, &end, 0);
    if (end == p) break;
    s.insert(static_cast<uint32_t>(v));
    p = end;
  }
  return s;
}

void save_blocks(int num, const char *file, const std::set<uint32_t> &blocks) {
  std::string t;
  for (uint32_t b : blocks) t += text_of(b);
  write_text(mtd_state(num, file), t);
}

std::vector<Fault> load_faults(int num) {
  std::vector<Fault> faults;
  std::string t;
  if (!read_text(mtd_state(num, "faults"), &t)) return faults;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) nl = t.size();
    unsigned long long offset = 0;
    // Lines not of the form "eio OFFSET" are skipped; %lli also takes hex and octal offsets.
    if (sscanf(t.substr(pos, nl - pos).c_str(), "eio %lli", &offset) == 1) faults.push_back(Fault{offset});
    pos = nl + 1;
  }
  return faults;
}

void journal(const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  mkdirs("/flashsim");
  // Appends; each line is cut at 511 characters.
  const int fd = open(root_path("/flashsim/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = std::string(line) + "\n";
  if (write(fd, l.data(), l.size()) < 0) {
    // The journal is for the tests' eyes only; a lost line changes nothing the system sees.
  }
  close(fd);
}

bool load_ubi(int mtd, Ubi *u) {
  MtdGeometry g;
  uint32_t vid = 0;
  // Fails until format_ubi has written the VID header offset, which is what marks a partition as
  // holding a UBI image.
  if (!load_geometry(mtd, &g) || !read_u32(ubi_image(mtd, "/vid_hdr_offset"), &vid)) return false;
  u->mtd = mtd;
  u->vid_hdr_offset = vid;
  // With erasesize 0x20000, writesize 0x800 and offset 0x800, the headers take align_up(0x840,
  // 0x800) = 0x1000, leaving a LEB of 126976 bytes.
  u->leb_size = g.erasesize - align_up(vid + UBI_VID_HDR_SIZE, g.writesize);
  u->pebs = g.size / g.erasesize;
  u->bad = static_cast<uint32_t>(load_blocks(mtd, "bad").size());
  // Reserves ceil(pebs * 20 / 1024) blocks for bad ones, less those already bad, at least 0. For
  // 200 blocks, 4000 / 1024 rounds up to 4; with 1 bad block the reserve is 3.
  uint32_t limit = u->pebs * UBI_BEB_LIMIT / 1024;
  if (limit * 1024 < u->pebs * UBI_BEB_LIMIT) ++limit;
  u->beb_rsvd = limit > u->bad ? limit - u->bad : 0;
  return true;
}

bool load_volume(int mtd, int id, Volume *v) {
  std::string t;
  if (!read_text(volume_dir(mtd, id) + "/meta", &t)) return false;
  *v = Volume{};
  v->id = id;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) nl = t.size();
    const std::string line = t.substr(pos, nl - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "name") v->name = value;
      else if (key == "type") v->is_static = value == "static";
      else if (key == "reserved_ebs") v->reserved_ebs = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
      else if (key == "used_bytes") v->used_bytes = strtoull(value.c_str(), nullptr, 10);
      else if (key == "upd_marker") v->upd_marker = value == "1";
    }
    pos = nl + 1;
  }
  return true;
}

void save_volume(int mtd, const Volume &v) {
  // Writes the same keys load_volume reads.
  write_text(volume_dir(mtd, v.id) + "/meta", "name=" + v.name + "\ntype=" + (v.is_static ? "static" : "dynamic") +
                                                  "\nreserved_ebs=" + std::to_string(v.reserved_ebs) +
                                                  "\nused_bytes=" + std::to_string(v.used_bytes) +
                                                  "\nupd_marker=" + (v.upd_marker ? "1" : "0") + "\n");
}

std::vector<Volume> load_volumes(int mtd) {
  std::vector<Volume> vols;
  for (int id = 0; id < UBI_MAX_VOLUMES; ++id) {
    Volume v;
    if (load_volume(mtd, id, &v)) vols.push_back(v);
  }
  return vols;
}

std::string volume_data(int mtd, int id) { return volume_dir(mtd, id) + "/data"; }

uint32_t avail_pebs(const Ubi &u, const std::vector<Volume> &vols) {
  // For 200 blocks, none bad and 4 reserved: 200 - 2 - 1 - 1 - 4 = 192, less every volume's
  // reservation. A negative result reports 0.
  int64_t avail = int64_t(u.pebs) - u.bad - UBI_LAYOUT_PEBS - UBI_WL_PEBS - UBI_EBA_PEBS - u.beb_rsvd;
  for (const auto &v : vols) avail -= v.reserved_ebs;
  return avail > 0 ? static_cast<uint32_t>(avail) : 0;
}

int mtd_of_ubi(int ubi) {
  uint32_t mtd = 0;
  // Reads the record attach writes; -1 when that UBI device is not attached.
  return read_u32(ubi_sysfs(ubi, -1, "mtd_num"), &mtd) ? static_cast<int>(mtd) : -1;
}

int ubi_of_mtd(int mtd) {
  for (int x = 0; x < UBI_MAX_DEVICES; ++x) {
    if (mtd_of_ubi(x) == mtd) return x;
  }
  return -1;
}

void publish(int ubi) {
  const int mtd = mtd_of_ubi(ubi);
  Ubi u;
  // Does nothing unless the device is attached and its image loads.
  if (mtd < 0 || !load_ubi(mtd, &u)) return;
  MtdGeometry g;
  load_geometry(mtd, &g);
  const auto vols = load_volumes(mtd);
  const struct {
    const char *attr;
    uint64_t value;
  } dev[] = {{"eraseblock_size", u.leb_size},     {"total_eraseblocks", u.pebs},
             {"avail_eraseblocks", avail_pebs(u, vols)}, {"volumes_count", vols.size()},
             {"max_vol_count", UBI_MAX_VOLUMES},  {"min_io_size", g.writesize},
             {"bad_peb_count", u.bad},            {"reserved_for_bad", u.beb_rsvd}};
  for (const auto &a : dev) write_text(ubi_sysfs(ubi, -1, a.attr), text_of(a.value));
  for (const auto &v : vols) {
    // The same rule finish_update uses for used_bytes.
    const uint64_t data_bytes = v.is_static ? v.used_bytes : uint64_t(v.reserved_ebs) * u.leb_size;
    write_text(ubi_sysfs(ubi, v.id, "name"), v.name + "\n");
    write_text(ubi_sysfs(ubi, v.id, "type"), v.is_static ? "static\n" : "dynamic\n");
    const struct {
      const char *attr;
      uint64_t value;
    } vol[] = {{"reserved_ebs", v.reserved_ebs}, {"data_bytes", data_bytes}, {"usable_eb_size", u.leb_size},
               {"upd_marker", v.upd_marker},     {"corrupted", 0},          {"alignment", 1}};
    for (const auto &a : vol) write_text(ubi_sysfs(ubi, v.id, a.attr), text_of(a.value));
    const std::string link = root_path(fmt("/dev/ubi%d_%d", ubi, v.id));
    // Each link is replaced with one pointing at the host path of the volume's data file.
    unlink(link.c_str());
    if (symlink(root_path(volume_data(mtd, v.id)).c_str(), link.c_str()) != 0) {
      journal("cannot link %s", link.c_str());
    }
  }
}

int format_ubi(int mtd, uint32_t vid_hdr_offset) {
  MtdGeometry g;
  if (!load_geometry(mtd, &g)) return -ENODEV;
  // An offset of 0 picks the VID header size rounded up to a page, for example 0x800 with 2 KiB
  // pages.
  if (vid_hdr_offset == 0) vid_hdr_offset = align_up(UBI_VID_HDR_SIZE, g.writesize);
  // Refuses an offset below the header size, or one whose headers reach the end of the erase
  // block. Only the offset is recorded; existing volumes are left alone.
  if (vid_hdr_offset < UBI_VID_HDR_SIZE || align_up(vid_hdr_offset + UBI_VID_HDR_SIZE, g.writesize) >= g.erasesize) {
    return -EINVAL;
  }
  return write_text(ubi_image(mtd, "/vid_hdr_offset"), text_of(vid_hdr_offset)) ? 0 : -EIO;
}

// Returns the UBI device number or a negated errno. A partition already attached gives EEXIST, and
// a negative ubi picks the lowest free number.
int attach(int mtd, int ubi, int32_t vid_hdr_offset) {
  MtdGeometry g;
  if (!load_geometry(mtd, &g)) return -ENODEV;
  if (ubi_of_mtd(mtd) >= 0) return -EEXIST;
  if (ubi < 0) {
    for (ubi = 0; ubi < UBI_MAX_DEVICES && mtd_of_ubi(ubi) >= 0; ++ubi) {
    }
  }
  if (ubi >= UBI_MAX_DEVICES) return -ENFILE;
  if (mtd_of_ubi(ubi) >= 0) return -EEXIST;
  if (vid_hdr_offset < 0) return -EINVAL;
  Ubi u;
  if (!load_ubi(mtd, &u)) {
    // An empty partition becomes an empty UBI device, as the driver formats it on attach.
    const int r = format_ubi(mtd, static_cast<uint32_t>(vid_hdr_offset));
    if (r != 0) return r;
    load_ubi(mtd, &u);
  } else if (vid_hdr_offset != 0 && static_cast<uint32_t>(vid_hdr_offset) != u.vid_hdr_offset) {
    journal("attach mtd%d refused: VID header offset %d, the image has %u", mtd, vid_hdr_offset, u.vid_hdr_offset);
    return -EINVAL;
  }
  // Written before publish, which finds the partition through this record.
  write_text(ubi_sysfs(ubi, -1, "mtd_num"), text_of(static_cast<uint64_t>(mtd)));
  write_text(fmt("/dev/ubi%d", ubi), "");
  publish(ubi);
  journal("attach mtd%d as ubi%d", mtd, ubi);
  return ubi;
}

}  // namespace flashsim
