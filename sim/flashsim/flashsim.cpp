// flashsim: lays out the flash stand-in of a sandbox root (see flashsim_model.h). The usage text
// below is what --help prints.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/root_path.h"
#include "flashsim/flashsim_model.h"

namespace {

// usage() prints this after every error message, and --help prints it alone.
const char *const USAGE =
    "usage: flashsim [--root DIR] mtd NUM NAME --size N --erasesize N --writesize N [--nor] [--oobsize N]\n"
    "                [--bad B,..] [--locked B,..] [--fill erased|sparse|BYTE] [--data FILE]\n"
    "           a partition /dev/mtdNUM: its sysfs tree, its bytes (erased, sparse, or every byte BYTE,\n"
    "           then FILE from offset 0), its bad and locked erase blocks\n"
    "       flashsim [--root DIR] fault NUM eio OFFSET\n"
    "           a write of partition NUM that covers OFFSET fails with EIO\n"
    "       flashsim [--root DIR] ubi NUM [--vid-hdr-offset N] [--vol ID,NAME,BYTES[,static][,fill=BYTE]]..\n"
    "                [--attach [UBI]]\n"
    "           loads the UBI driver (/dev/ubi_ctrl) and writes a UBI image with these volumes onto\n"
    "           partition NUM, which mtd made first; --attach attaches it as the kernel does at boot\n"
    "  DIR: the sandbox root (default $APPCORE_ROOT). Numbers decimal or 0x-hex.\n"
    "Examples:\n"
    "  flashsim mtd 0 ubi --size 0x1900000 --erasesize 0x20000 --writesize 0x800 --fill sparse\n"
    "  flashsim ubi 0 --vol 0,bootcore,0x20F000 --vol 2,kernel,2000000,static --attach\n"
    "  flashsim mtd 2 zld --size 0x100000 --erasesize 0x20000 --writesize 0x800 --bad 0\n"
    "  flashsim fault 2 eio 0x21000\n";

[[noreturn]] void usage(const char *why) {
  fprintf(stderr, "flashsim: %s\n%s", why, USAGE);
  exit(2);
}

// Base 0 takes decimal, 0x hex and leading-0 octal: "0x20000" gives 131072 and "010" gives 8. The
// whole string must be used, or the tool exits with usage.
uint64_t num(const char *s) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0') usage("not a number");
  return v;
}

// Keeps empty fields: "a,,b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return out;
    pos = at + 1;
  }
}

// "0,3" gives {0, 3}; an empty field reaches num("") and ends in a usage error.
std::set<uint32_t> blocks(const char *list) {
  std::set<uint32_t> s;
  for (const auto &b : split(list, ',')) s.insert(static_cast<uint32_t>(num(b.c_str())));
  return s;
}

// Overwrites from offset 0 without truncating, so bytes past FILE keep their fill. The device file
// must already exist, since it is opened without O_CREAT.
bool copy_in(const char *from, const std::string &device_path) {
  FILE *in = fopen(from, "rb");
  const int out = open(root_path(device_path).c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = in != nullptr && out >= 0;
  char buf[65536];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = write(out, buf, n) == static_cast<ssize_t>(n);
  if (in != nullptr) fclose(in);
  if (out >= 0) close(out);
  return ok;
}

// Rewrites the sysfs attributes and resets the bad, locked and fault lists, then recreates and
// fills the backing file. Running it again therefore also clears earlier faults.
int cmd_mtd(int argc, char **argv) {
  if (argc < 2) usage("mtd needs NUM and NAME");
  const int n = static_cast<int>(num(argv[0]));
  const std::string name = argv[1];
  uint64_t size = 0, erasesize = 0, writesize = 0, oobsize = 64;
  bool nand = true;
  std::set<uint32_t> bad, locked;
  std::string fill = "erased";
  const char *data = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) usage("option without value");
      return argv[++i];
    };
    if (a == "--size") size = num(next());
    else if (a == "--erasesize") erasesize = num(next());
    else if (a == "--writesize") writesize = num(next());
    else if (a == "--oobsize") oobsize = num(next());
    else if (a == "--nor") nand = false;
    else if (a == "--bad") bad = blocks(next());
    else if (a == "--locked") locked = blocks(next());
    else if (a == "--fill") fill = next();
    else if (a == "--data") data = next();
    else usage("unknown mtd option");
  }
  // Sizes must nest: size a multiple of erasesize, erasesize a multiple of writesize. Size must
  // also fit 32 bits, because load_geometry reads it back as a u32. 0x1900000 with 0x20000 gives
  // 200 blocks.
  if (erasesize == 0 || writesize == 0 || size == 0 || size % erasesize || erasesize % writesize || size > UINT32_MAX) {
    usage("size, erase size and write size must nest");
  }
  const std::string dev = "/dev/mtd" + std::to_string(n);
  const struct {
    const char *attr;
    std::string value;
  } attrs[] = {{"name", name},
               {"type", nand ? "nand" : "nor"},
               {"size", std::to_string(size)},
               {"erasesize", std::to_string(erasesize)},
               {"writesize", std::to_string(writesize)},
               {"oobsize", std::to_string(nand ? oobsize : 0)},
               {"flags", nand ? "0x400" : "0xc00"},
               {"bad_blocks", std::to_string(nand ? bad.size() : 0)}};
  for (const auto &a : attrs) flashsim::write_text(flashsim::mtd_sysfs(n, a.attr), a.value + "\n");
  flashsim::save_blocks(n, "bad", bad);
  flashsim::save_blocks(n, "locked", locked);
  flashsim::write_text(flashsim::mtd_state(n, "faults"), "");
  // Creates the folders and an empty file so the fill below has a target.
  flashsim::write_text(dev, "");
  bool ok = true;
  if (fill == "sparse") {
    // Sparse extends the empty file with a hole, which reads as zeros, not 0xFF. The port then
    // refuses writes until the blocks are erased.
    ok = truncate(root_path(dev).c_str(), static_cast<off_t>(size)) == 0;
  } else {
    // Any other fill value is parsed as a number cut to its low byte, so 256 gives 0.
    ok = flashsim::fill(dev, 0, size, fill == "erased" ? 0xFF : static_cast<uint8_t>(num(fill.c_str())));
  }
  if (ok && data != nullptr) ok = copy_in(data, dev);
  if (!ok) {
    fprintf(stderr, "flashsim: cannot write %s\n", root_path(dev).c_str());
    return 1;
  }
  return 0;
}

int cmd_fault(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "eio") != 0) usage("fault NUM eio OFFSET");
  const int n = static_cast<int>(num(argv[0]));
  std::string t;
  flashsim::read_text(flashsim::mtd_state(n, "faults"), &t);
  // Appends one "eio OFFSET" line in decimal, the form load_faults reads; earlier faults stay.
  t += std::string(argv[1]) + " " + std::to_string(num(argv[2])) + "\n";
  return flashsim::write_text(flashsim::mtd_state(n, "faults"), t) ? 0 : 1;
}

// Runs in order: the driver files, the format that records the VID header offset, each volume,
// then the optional attach.
int cmd_ubi(int argc, char **argv) {
  if (argc < 1) usage("ubi needs NUM");
  const int mtd = static_cast<int>(num(argv[0]));
  uint32_t vid = 0;
  bool attach = false;
  int ubi = -1;
  std::vector<std::string> vols;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option missing its value falls through to the usage error.
    if (a == "--vid-hdr-offset" && i + 1 < argc) vid = static_cast<uint32_t>(num(argv[++i]));
    else if (a == "--vol" && i + 1 < argc) vols.push_back(argv[++i]);
    else if (a == "--attach") {
      attach = true;
      // --attach takes a number only when the next argument does not start with '-'; otherwise ubi
      // stays -1 and attach picks the lowest free device.
      if (i + 1 < argc && argv[i + 1][0] != '-') ubi = static_cast<int>(num(argv[++i]));
    } else usage("unknown ubi option");
  }
  // The driver: its control device and its class folder.
  flashsim::write_text("/dev/ubi_ctrl", "");
  flashsim::write_text("/sys/class/ubi/version", "1\n");
  if (const int r = flashsim::format_ubi(mtd, vid); r != 0) {
    fprintf(stderr, "flashsim: cannot format mtd%d: %s\n", mtd, strerror(-r));
    return 1;
  }
  flashsim::Ubi u;
  // Its result goes unchecked; the format just written supplies the offset it needs.
  flashsim::load_ubi(mtd, &u);
  std::vector<flashsim::Volume> made;
  for (const auto &spec : vols) {
    const auto f = split(spec, ',');
    if (f.size() < 3) usage("--vol ID,NAME,BYTES[,static][,fill=BYTE]");
    flashsim::Volume v;
    v.id = static_cast<int>(num(f[0].c_str()));
    v.name = f[1];
    const uint64_t bytes = num(f[2].c_str());
    uint8_t byte = 0xA5;
    for (size_t k = 3; k < f.size(); ++k) {
      if (f[k] == "static") v.is_static = true;
      else if (f[k].rfind("fill=", 0) == 0) byte = static_cast<uint8_t>(num(f[k].c_str() + 5));
      else usage("unknown volume option");
    }
    // Rounded up to whole LEBs. used_bytes is exact for a static volume and the whole reservation
    // for a dynamic one.
    v.reserved_ebs = static_cast<uint32_t>((bytes + u.leb_size - 1) / u.leb_size);
    v.used_bytes = v.is_static ? bytes : uint64_t(v.reserved_ebs) * u.leb_size;
    // Only volumes made in this run count against the free blocks.
    if (v.reserved_ebs > flashsim::avail_pebs(u, made)) {
      fprintf(stderr, "flashsim: volume %s does not fit on mtd%d\n", v.name.c_str(), mtd);
      return 1;
    }
    const std::string data = flashsim::volume_data(mtd, v.id);
    flashsim::save_volume(mtd, v);
    // The data file is emptied, then gets the content bytes; a dynamic volume's tail up to its
    // reservation reads 0xFF.
    truncate(root_path(data).c_str(), 0);
    flashsim::fill(data, 0, bytes, byte);
    if (!v.is_static) flashsim::fill(data, bytes, v.used_bytes, 0xFF);
    made.push_back(v);
  }
  if (attach) {
    // Passes offset 0 so attach accepts the offset the image was just formatted with.
    const int r = flashsim::attach(mtd, ubi, 0);
    if (r < 0) {
      fprintf(stderr, "flashsim: cannot attach mtd%d: %s\n", mtd, strerror(-r));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  // --root is seen only as the first argument. It sets APPCORE_ROOT, the default root the usage
  // text names.
  if (i + 1 < argc && strcmp(argv[i], "--root") == 0) {
    setenv("APPCORE_ROOT", argv[i + 1], 1);
    i += 2;
  }
  if (i >= argc) usage("no command");
  const std::string cmd = argv[i++];
  if (cmd == "-h" || cmd == "--help") {
    fputs(USAGE, stdout);
    return 0;
  }
  if (cmd == "mtd") return cmd_mtd(argc - i, argv + i);
  if (cmd == "fault") return cmd_fault(argc - i, argv + i);
  if (cmd == "ubi") return cmd_ubi(argc - i, argv + i);
  usage("unknown command");
}
