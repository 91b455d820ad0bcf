// The flash port on a host: the MTD and UBI character devices played on the stand-in's files (see
// flashsim_model.h), refusing what the kernel's drivers refuse: NAND pages programmed out of order
// or twice without an erase, bad or locked blocks erased or written, a resize of a volume that is
// open, a volume written without an update, an update larger than the volume.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/root_path.h"
#include "common_lib/platform/flash_port.h"
#include "flashsim/flashsim_model.h"

namespace {

using flashsim::journal;

// What a device path names: a raw MTD partition, the UBI control device, a UBI device or one UBI
// volume. flash_open picks it from the path, and flash_read, flash_write and flash_ioctl dispatch
// on it.
enum class Kind { MTD, UBI_CTRL, UBI_DEV, UBI_VOL };

// State for one descriptor, kept in g_open from flash_open to flash_close. For an MTD the
// geometry, the bad and locked sets and the faults are loaded once in open_device. Changes saved
// later by another descriptor or by the tool are not seen here until the device is reopened.
struct Open {
  Kind kind = Kind::MTD;
  // Holds only the O_ACCMODE bits of the open flags; erase, write and volume update refuse
  // O_RDONLY.
  int access = O_RDONLY;
  flashsim::MtdGeometry geo;
  std::set<uint32_t> bad, locked;
  std::vector<flashsim::Fault> faults;
  // These stay -1 unless the path sets them. For UBI_DEV and UBI_VOL, mtd is looked up from ubi at
  // open.
  int mtd = -1, ubi = -1, vol = -1;
  // updating is set by UBI_IOCVOLUP. upd_bytes is the size it announced, and upd_received counts
  // bytes taken so far; it is also the offset where vol_write puts the next bytes.
  bool updating = false;
  uint64_t upd_bytes = 0, upd_received = 0;
};

// Keyed by the host descriptor that open() returned; users_of_volume scans it, and flash_close
// removes the entry.
std::map<int, Open> g_open;

// Sets errno and returns -1, the failure shape of every entry point.
int fail(int e) {
  errno = e;
  return -1;
}

// Digits only, so that "/dev/mtd+1" or "/dev/ubi0_" name no device.
bool number(const char **p, int *out) {
  // Digits are taken only while the value is below 100000, so longer numbers leave digits behind
  // and the caller's end check fails. For "/dev/mtd1234567" parsing stops at 123456 with '7' left,
  // so no device is named.
  if (!isdigit(static_cast<unsigned char>(**p))) return false;
  long v = 0;
  while (isdigit(static_cast<unsigned char>(**p)) && v < 100000) v = v * 10 + (*(*p)++ - '0');
  *out = static_cast<int>(v);
  return true;
}

// "/dev/ubi_ctrl" is tested first because it also starts with "/dev/ubi" and would fail number().
// "/dev/ubi0" gives UBI_DEV, and "/dev/ubi0_3" gives UBI_VOL with ubi 0, vol 3. On false,
// flash_open discards o.
bool parse_device(const char *path, Open *o) {
  if (strcmp(path, "/dev/ubi_ctrl") == 0) {
    o->kind = Kind::UBI_CTRL;
    return true;
  }
  const char *p = path;
  if (strncmp(p, "/dev/mtd", 8) == 0) {
    p += 8;
    o->kind = Kind::MTD;
    return number(&p, &o->mtd) && *p == '\0';
  }
  if (strncmp(p, "/dev/ubi", 8) != 0) return false;
  p += 8;
  if (!number(&p, &o->ubi)) return false;
  if (*p == '\0') {
    o->kind = Kind::UBI_DEV;
    return true;
  }
  o->kind = Kind::UBI_VOL;
  return *p++ == '_' && number(&p, &o->vol) && *p == '\0';
}

// Counts every open descriptor of the volume, the caller's own included. That is why dev_ioctl
// refuses above 0 while vol_ioctl refuses above 1.
int users_of_volume(int ubi, int vol) {
  int n = 0;
  for (const auto &[fd, o] : g_open) n += o.kind == Kind::UBI_VOL && o.ubi == ubi && o.vol == vol;
  return n;
}

// --- MTD

int mtd_ioctl(Open &o, unsigned long request, void *arg) {
  const flashsim::MtdGeometry &g = o.geo;
  switch (request) {
    case MEMGETINFO: {
      auto *info = static_cast<mtd_info_user *>(arg);
      *info = mtd_info_user{};
      info->type = g.nand ? MTD_NANDFLASH : MTD_NORFLASH;
      info->flags = g.nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
      info->size = g.size;
      info->erasesize = g.erasesize;
      info->writesize = g.writesize;
      info->oobsize = g.oobsize;
      return 0;
    }
    case MEMGETBADBLOCK: {
      // The offset is in bytes and the block is ofs / erasesize: with erasesize 0x20000, ofs
      // 0x21000 is block 1. NOR reports no bad blocks even if its bad list has entries.
      const long long ofs = *static_cast<long long *>(arg);
      if (ofs < 0 || ofs >= g.size) return fail(EINVAL);
      if (!g.nand) return 0;
      return o.bad.count(static_cast<uint32_t>(ofs / g.erasesize)) ? 1 : 0;
    }
    case MEMUNLOCK: {
      const auto *e = static_cast<erase_info_user *>(arg);
      if (g.nand) return fail(EOPNOTSUPP);
      // The range test is written as length > size - start so start + length cannot overflow.
      if (e->start >= g.size || e->length > g.size - e->start) return fail(EINVAL);
      // Unlocks every block the range touches, even partly. With start 0x10000, length 0x20000 and
      // erasesize 0x20000 this gives blocks 0 and 1. The bound is compared in 64 bits.
      for (uint32_t b = e->start / g.erasesize; b * uint64_t(g.erasesize) < uint64_t(e->start) + e->length; ++b) {
        o.locked.erase(b);
      }
      // Saved so later opens see it; other descriptors already open keep the set they loaded.
      flashsim::save_blocks(o.mtd, "locked", o.locked);
      journal("unlock mtd%d 0x%X+0x%X", o.mtd, e->start, e->length);
      return 0;
    }
    case MEMERASE: {
      const auto *e = static_cast<erase_info_user *>(arg);
      if ((o.access & O_ACCMODE) == O_RDONLY) return fail(EBADF);
      // Start and length must be whole blocks inside the device. A length of 0 passes and erases
      // nothing.
      if (e->start % g.erasesize || e->length % g.erasesize || e->start > g.size || e->length > g.size - e->start) {
        return fail(EINVAL);
      }
      // Stops at the first refused block; blocks before it in the range are already erased and
      // stay erased.
      for (uint32_t at = e->start; at < e->start + e->length; at += g.erasesize) {
        const uint32_t b = at / g.erasesize;
        if (g.nand && o.bad.count(b)) {
          journal("erase mtd%d 0x%X refused: bad block", o.mtd, at);
          return fail(EIO);
        }
        // Locked blocks are refused on NAND and NOR alike; bad blocks only on NAND.
        if (o.locked.count(b)) {
          journal("erase mtd%d 0x%X refused: locked", o.mtd, at);
          return fail(EROFS);
        }
        // Erasing sets the block to 0xFF in the backing file, which mtd_write requires before it
        // programs any byte.
        if (!flashsim::fill("/dev/mtd" + std::to_string(o.mtd), at, at + g.erasesize, 0xFF)) return fail(EIO);
        journal("erase mtd%d 0x%X+0x%X", o.mtd, at, g.erasesize);
      }
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

ssize_t mtd_write(int fd, Open &o, const void *buf, size_t n) {
  const flashsim::MtdGeometry &g = o.geo;
  if ((o.access & O_ACCMODE) == O_RDONLY) return fail(EBADF);
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  // A write starting at or past the end gets ENOSPC; one crossing the end is shortened. With size
  // 0x100000, position 0xFF800 and n 0x1000, n becomes 0x800.
  if (pos >= g.size) return fail(ENOSPC);
  if (n > g.size - static_cast<uint64_t>(pos)) n = g.size - static_cast<size_t>(pos);
  if (n == 0) return 0;
  const uint64_t from = static_cast<uint64_t>(pos), to = from + n;
  // On NAND only the start must be page aligned; the length is not checked against writesize.
  if (g.nand && from % g.writesize != 0) {
    journal("write mtd%d 0x%llX refused: not at a page start", o.mtd, static_cast<unsigned long long>(from));
    return fail(EINVAL);
  }
  // Checks every erase block that [from, to) touches. One bad or locked block refuses the whole
  // write before anything is written.
  for (uint64_t b = from / g.erasesize; b * g.erasesize < to; ++b) {
    if (g.nand && o.bad.count(static_cast<uint32_t>(b))) {
      journal("write mtd%d 0x%llX refused: bad block", o.mtd, static_cast<unsigned long long>(from));
      return fail(EIO);
    }
    if (o.locked.count(static_cast<uint32_t>(b))) {
      journal("write mtd%d 0x%llX refused: locked", o.mtd, static_cast<unsigned long long>(from));
      return fail(EROFS);
    }
  }
  // A fault hits any write whose range contains its offset. With a fault at 0x21000, a write of
  // 0x800 at 0x20800 ends at 0x20FFF and passes, while one at 0x21000 fails.
  for (const auto &f : o.faults) {
    if (f.offset < from || f.offset >= to) continue;
    journal("write mtd%d 0x%llX+%zu failed: injected error at 0x%llX", o.mtd, static_cast<unsigned long long>(from), n,
            static_cast<unsigned long long>(f.offset));
    return fail(EIO);
  }
  // A page is programmed once between erases; the chip would leave the AND of old and new bytes.
  std::vector<uint8_t> old(n);
  // The check also runs on NOR, so any byte not 0xFF refuses the whole write with nothing written.
  if (pread(fd, old.data(), n, pos) != static_cast<ssize_t>(n)) return fail(EIO);
  for (size_t i = 0; i < n; ++i) {
    if (old[i] != 0xFF) {
      journal("write mtd%d 0x%llX refused: not erased", o.mtd, static_cast<unsigned long long>(from + i));
      return fail(EIO);
    }
  }
  const ssize_t w = pwrite(fd, buf, n, pos);
  if (w < 0) return -1;
  // pwrite leaves the descriptor offset alone, so it is advanced here as write() would advance it.
  lseek(fd, pos + w, SEEK_SET);
  journal("write mtd%d 0x%llX+%zd", o.mtd, static_cast<unsigned long long>(from), w);
  return w;
}

// --- UBI

int ctrl_ioctl(unsigned long request, void *arg) {
  if (request != UBI_IOCATT) return fail(ENOTTY);
  auto *req = static_cast<ubi_attach_req *>(arg);
  // A negative ubi_num asks attach for the lowest free device number. A vid_hdr_offset of 0
  // accepts whatever the image has. A negative r is a negated errno.
  const int r = flashsim::attach(req->mtd_num, req->ubi_num, req->vid_hdr_offset);
  if (r < 0) return fail(-r);
  req->ubi_num = r;  // the kernel answers with the device number in the request
  return 0;
}

int dev_ioctl(const Open &o, unsigned long request, void *arg) {
  // Only resize is served. The checks run in order: device and volume exist, no descriptor has the
  // volume open, size is positive, then there is room.
  if (request != UBI_IOCRSVOL) return fail(ENOTTY);
  const auto *req = static_cast<ubi_rsvol_req *>(arg);
  const int mtd = flashsim::mtd_of_ubi(o.ubi);
  flashsim::Ubi u;
  flashsim::Volume v;
  if (mtd < 0 || !flashsim::load_ubi(mtd, &u)) return fail(ENODEV);
  if (!flashsim::load_volume(mtd, req->vol_id, &v)) return fail(ENODEV);
  if (users_of_volume(o.ubi, req->vol_id) > 0) {
    journal("resize ubi%d_%d refused: volume open", o.ubi, req->vol_id);
    return fail(EBUSY);
  }
  if (req->bytes <= 0) return fail(EINVAL);
  // Rounds up to whole LEBs. With a LEB of 126976 bytes, 200000 bytes become 2 LEBs.
  const uint64_t pebs = (static_cast<uint64_t>(req->bytes) + u.leb_size - 1) / u.leb_size;
  // A static volume cannot shrink below the data it holds.
  if (v.is_static && pebs * u.leb_size < v.used_bytes) return fail(EINVAL);
  // Only growth needs free blocks. avail_pebs already subtracts this volume's current reservation,
  // so only the extra blocks are compared.
  if (pebs > v.reserved_ebs && pebs - v.reserved_ebs > flashsim::avail_pebs(u, flashsim::load_volumes(mtd))) {
    journal("resize ubi%d_%d refused: no room", o.ubi, req->vol_id);
    return fail(ENOSPC);
  }
  const std::string data = flashsim::volume_data(mtd, req->vol_id);
  // A dynamic volume's data file is kept at its full reservation: the grown part reads 0xFF and
  // the shrunk part is cut off. A static volume's file is left as is.
  if (!v.is_static) {
    const uint64_t old_end = uint64_t(v.reserved_ebs) * u.leb_size, new_end = pebs * u.leb_size;
    if (new_end > old_end) flashsim::fill(data, old_end, new_end, 0xFF);
    if (new_end < old_end) truncate(root_path(data).c_str(), static_cast<off_t>(new_end));
  }
  v.reserved_ebs = static_cast<uint32_t>(pebs);
  flashsim::save_volume(mtd, v);
  flashsim::publish(o.ubi);
  journal("resize ubi%d_%d \"%s\" to %u LEBs", o.ubi, req->vol_id, v.name.c_str(), v.reserved_ebs);
  return 0;
}

void finish_update(Open &o, const flashsim::Ubi &u, flashsim::Volume &v) {
  o.updating = false;
  v.upd_marker = false;
  // used_bytes is the exact update size for a static volume and the whole reservation for a
  // dynamic one.
  v.used_bytes = v.is_static ? o.upd_bytes : uint64_t(v.reserved_ebs) * u.leb_size;
  flashsim::save_volume(o.mtd, v);
  flashsim::publish(o.ubi);
  journal("volume update ubi%d_%d \"%s\" done: %llu bytes", o.ubi, o.vol, v.name.c_str(),
          static_cast<unsigned long long>(o.upd_bytes));
}

int vol_ioctl(Open &o, unsigned long request, void *arg) {
  if (request != UBI_IOCVOLUP) return fail(ENOTTY);
  // The argument is the 64-bit byte count of the image about to be written.
  const int64_t bytes = *static_cast<int64_t *>(arg);
  flashsim::Ubi u;
  flashsim::Volume v;
  if (!flashsim::load_ubi(o.mtd, &u) || !flashsim::load_volume(o.mtd, o.vol, &v)) return fail(ENODEV);
  if ((o.access & O_ACCMODE) == O_RDONLY) return fail(EROFS);
  // 0 is allowed. The upper bound is reserved LEBs times LEB size.
  if (bytes < 0 || static_cast<uint64_t>(bytes) > uint64_t(v.reserved_ebs) * u.leb_size) return fail(EINVAL);
  // Only the caller's own descriptor may have the volume open.
  if (users_of_volume(o.ubi, o.vol) > 1) return fail(EBUSY);
  // The update starts by erasing every LEB of the volume and marking it as being updated.
  const std::string data = flashsim::volume_data(o.mtd, o.vol);
  truncate(root_path(data).c_str(), 0);
  if (!v.is_static) flashsim::fill(data, 0, uint64_t(v.reserved_ebs) * u.leb_size, 0xFF);
  v.upd_marker = true;
  v.used_bytes = 0;
  // The marker is saved before any data arrives, so an update that stops part way leaves it set.
  flashsim::save_volume(o.mtd, v);
  o.updating = true;
  o.upd_bytes = static_cast<uint64_t>(bytes);
  o.upd_received = 0;
  journal("volume update ubi%d_%d \"%s\" started: %lld bytes", o.ubi, o.vol, v.name.c_str(),
          static_cast<long long>(bytes));
  // A zero-byte update finishes at once, with no write needed.
  if (bytes == 0) finish_update(o, u, v);
  flashsim::publish(o.ubi);
  return 0;
}

ssize_t vol_write(int fd, Open &o, const void *buf, size_t n) {
  // Writes are only taken during an update. Bytes beyond the announced size are dropped: with 100
  // announced and 90 received, a write of 50 stores 10 and returns 10.
  if (!o.updating) return fail(EPERM);
  if (n > o.upd_bytes - o.upd_received) n = static_cast<size_t>(o.upd_bytes - o.upd_received);
  // Data lands at upd_received whatever the descriptor offset is, and pwrite does not move that
  // offset.
  const ssize_t w = pwrite(fd, buf, n, static_cast<off_t>(o.upd_received));
  if (w < 0) return -1;
  o.upd_received += static_cast<uint64_t>(w);
  if (o.upd_received == o.upd_bytes) {
    flashsim::Ubi u;
    flashsim::Volume v;
    // If the image cannot be loaded here, updating stays true and later writes store 0 bytes.
    if (flashsim::load_ubi(o.mtd, &u) && flashsim::load_volume(o.mtd, o.vol, &v)) finish_update(o, u, v);
  }
  return w;
}

bool open_device(Open &o, const std::string &full, int flags) {
  switch (o.kind) {
    case Kind::MTD:
      if (!flashsim::load_geometry(o.mtd, &o.geo)) return false;
      o.bad = flashsim::load_blocks(o.mtd, "bad");
      o.locked = flashsim::load_blocks(o.mtd, "locked");
      o.faults = flashsim::load_faults(o.mtd);
      return true;
    case Kind::UBI_CTRL:
      return access(full.c_str(), F_OK) == 0;
    case Kind::UBI_DEV:
    case Kind::UBI_VOL: {
      o.mtd = flashsim::mtd_of_ubi(o.ubi);
      flashsim::Volume v;
      return o.mtd >= 0 && (o.kind == Kind::UBI_DEV || flashsim::load_volume(o.mtd, o.vol, &v));
    }
  }
  return false;
}

}  // namespace

int flash_open(const char *device_path, int flags) {
  Open o;
  if (device_path == nullptr || !parse_device(device_path, &o)) return fail(ENODEV);
  o.access = flags & O_ACCMODE;
  const std::string full = root_path(device_path);
  if (!open_device(o, full, flags)) return fail(ENOENT);
  const bool data = o.kind == Kind::MTD || o.kind == Kind::UBI_VOL;
  // The control and device nodes are opened read-only on the host whatever was asked. A volume
  // path is the link that publish points at the volume's data file.
  const int fd = open(full.c_str(), (data ? o.access : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  g_open[fd] = o;
  return fd;
}

ssize_t flash_read(int fd, void *buf, size_t n) {
  auto it = g_open.find(fd);
  if (it == g_open.end()) return fail(EBADF);
  // A plain read: no bad-block or update-marker check applies.
  if (it->second.kind != Kind::MTD && it->second.kind != Kind::UBI_VOL) return fail(EINVAL);
  return read(fd, buf, n);
}

ssize_t flash_write(int fd, const void *buf, size_t n) {
  auto it = g_open.find(fd);
  if (it == g_open.end()) return fail(EBADF);
  switch (it->second.kind) {
    case Kind::MTD:
      return mtd_write(fd, it->second, buf, n);
    case Kind::UBI_VOL:
      return vol_write(fd, it->second, buf, n);
    default:
      return fail(EINVAL);
  }
}

off_t flash_lseek(int fd, off_t offset, int whence) {
  auto it = g_open.find(fd);
  if (it == g_open.end()) return fail(EBADF);
  if (it->second.kind == Kind::MTD) {
    const off_t size = it->second.geo.size;
    // For MTD the result is kept within [0, size]. SEEK_END with offset -0x800 on a 0x100000
    // device lands at 0xFF800. Other kinds pass straight to lseek.
    const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_END ? size : lseek(fd, 0, SEEK_CUR);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return fail(EINVAL);
    if (base + offset < 0 || base + offset > size) return fail(EINVAL);
    return lseek(fd, base + offset, SEEK_SET);
  }
  return lseek(fd, offset, whence);
}

int flash_ioctl(int fd, unsigned long request, void *arg) {
  auto it = g_open.find(fd);
  if (it == g_open.end()) return fail(EBADF);
  // A null argument is refused for every request, before any kind check.
  if (arg == nullptr) return fail(EFAULT);
  switch (it->second.kind) {
    case Kind::MTD:
      return mtd_ioctl(it->second, request, arg);
    case Kind::UBI_CTRL:
      return ctrl_ioctl(request, arg);
    case Kind::UBI_DEV:
      return dev_ioctl(it->second, request, arg);
    case Kind::UBI_VOL:
      return vol_ioctl(it->second, request, arg);
  }
  return fail(ENOTTY);
}

int flash_close(int fd) {
  auto it = g_open.find(fd);
  if (it == g_open.end()) return fail(EBADF);
  const Open &o = it->second;
  // Closing mid-update leaves the volume as it is; only the journal records it.
  if (o.kind == Kind::UBI_VOL && o.updating) {
    // The update marker stays set: the volume reads as corrupted until the next complete update.
    journal("volume update ubi%d_%d interrupted at %llu of %llu bytes", o.ubi, o.vol,
            static_cast<unsigned long long>(o.upd_received), static_cast<unsigned long long>(o.upd_bytes));
  }
  g_open.erase(it);
  return close(fd);
}
