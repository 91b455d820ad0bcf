// The flash stand-in of a host: MTD partitions and the UBI devices on them, kept as files under the
// sandbox root and changed only the way the kernel's drivers change them.
//
// What the system sees is what it sees on the device:
//   /sys/class/mtd/mtd<N>/{name,size,erasesize,writesize,oobsize,type,flags,bad_blocks}
//   /dev/mtd<N>            the partition's bytes (erased = 0xFF)
//   /dev/ubi_ctrl          present while the UBI driver is
//   /sys/class/ubi/ubi<X>/{mtd_num,eraseblock_size,total_eraseblocks,avail_eraseblocks,...}
//   /sys/class/ubi/ubi<X>_<Y>/{name,type,reserved_ebs,data_bytes,usable_eb_size,upd_marker,...}
//   /dev/ubi<X>, /dev/ubi<X>_<Y>   (the latter a link to the volume's bytes)
// What the chips and the UBI image hold beyond that lives in the stand-in's own folder:
//   /flashsim/mtd<N>/bad      bad erase blocks, one number a line
//   /flashsim/mtd<N>/locked   locked erase blocks, one number a line
//   /flashsim/mtd<N>/faults   injected faults, one a line: "eio OFFSET" (a write that covers the byte
//                             fails with EIO, as a failing page program does)
//   /flashsim/mtd<N>/ubi/     the UBI image on the partition: "vid_hdr_offset" and vol<ID>/{meta,data}
//   /flashsim/journal         one line per change of the flash, and per refused one
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace flashsim {

// Device paths of the stand-in's files (put under the sandbox root by the caller).
std::string mtd_sysfs(int num, const char *attr);
std::string mtd_state(int num, const char *file);
std::string ubi_sysfs(int ubi, int vol, const char *attr);  // vol -1: the device's own folder

struct MtdGeometry {
  int num = -1;
  std::string name;
  uint32_t size = 0, erasesize = 0, writesize = 0, oobsize = 0;
  bool nand = false;
};

struct Fault {
  uint64_t offset = 0;  // a write that covers it fails with EIO
};

// From the partition's sysfs attributes; false when the partition does not exist.
bool load_geometry(int num, MtdGeometry *g);
std::set<uint32_t> load_blocks(int num, const char *file);
void save_blocks(int num, const char *file, const std::set<uint32_t> &blocks);
std::vector<Fault> load_faults(int num);

// Appends one line to the journal.
void journal(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct Volume {
  int id = -1;
  std::string name;
  bool is_static = false;
  uint32_t reserved_ebs = 0;
  uint64_t used_bytes = 0;  // static volumes: the bytes of the last update; dynamic: the whole volume
  bool upd_marker = false;  // an update was started and not finished
};

struct Ubi {
  int mtd = -1;
  uint32_t vid_hdr_offset = 0;
  uint32_t leb_size = 0;
  uint32_t pebs = 0;     // erase blocks of the partition
  uint32_t bad = 0;
  uint32_t beb_rsvd = 0;  // kept back for blocks that go bad
};

// The UBI image on partition mtd; false when the partition carries none.
bool load_ubi(int mtd, Ubi *u);
std::vector<Volume> load_volumes(int mtd);
bool load_volume(int mtd, int id, Volume *v);
void save_volume(int mtd, const Volume &v);
std::string volume_data(int mtd, int id);  // device path of the volume's bytes
uint32_t avail_pebs(const Ubi &u, const std::vector<Volume> &vols);
// UBI device number that carries partition mtd, or -1; and the partition of a UBI device, or -1.
int ubi_of_mtd(int mtd);
int mtd_of_ubi(int ubi);
// Rewrites the sysfs attributes of an attached UBI device and its volumes from the image.
void publish(int ubi);

// Writes an erased UBI image with the given layout onto the partition (no volumes).
int format_ubi(int mtd, uint32_t vid_hdr_offset);
// Attaches partition mtd as UBI device ubi (-1: the lowest free number) as UBI_IOCATT does:
// vid_hdr_offset 0 takes the image's. The device number, or -errno.
int attach(int mtd, int ubi, int32_t vid_hdr_offset);

// File helpers on device paths.
bool read_text(const std::string &device_path, std::string *out);
bool write_text(const std::string &device_path, const std::string &text);
// Fills [from, to) of the file with the byte, extending it when needed.
bool fill(const std::string &device_path, uint64_t from, uint64_t to, uint8_t byte);

}  // namespace flashsim
