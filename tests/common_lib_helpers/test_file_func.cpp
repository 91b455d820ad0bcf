// File helpers on temporary directories, the virtual-line directories in a sandbox root, and
// unmounting tmpfs mounts in a private mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/file_func.h"
#include "common_lib_helpers/capture.h"
#include "support/sandbox.h"

using helpers_test::stderr_of;
using testsupport::read_file;
using testsupport::TempRoot;

namespace {

// "FF <line> <function>:\r\033[45C<text>\n" with the line number left out.
std::string ff_text(const std::string &err) {
  // Six is the length of the marker "\r\033[45C"; without the marker the whole output is returned,
  // so a wrong format fails the comparison visibly.
  const auto col = err.find("\r\033[45C");
  return col == std::string::npos ? err : err.substr(col + 6);
}
// For "FF 120 file_func_read:..." it returns "file_func_read", the text between the second space
// and the next colon; output not starting with "FF " or without a colon gives "".
std::string ff_func(const std::string &err) {
  const auto sp1 = err.find(' ');
  const auto sp2 = err.find(' ', sp1 + 1);
  const auto colon = err.find(':', sp2);
  return err.compare(0, 3, "FF ") != 0 || colon == std::string::npos ? "" : err.substr(sp2 + 1, colon - sp2 - 1);
}

// The temporary stream closes at the end of the statement, so the content is on disk before the
// next line reads it.
void put_file(const std::string &path, const std::string &content) { std::ofstream(path) << content; }

// Masks with 07777 to keep permission and special bits, dropping the file type; a failed stat
// gives 0.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// lstat, so a dangling symlink counts as existing and a link is never followed.
bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Runs with umask 0, so that the modes the helpers ask for show unchanged.
struct NoUmask {
  // umask returns the previous mask, which the destructor puts back.
  mode_t old = umask(0);
  ~NoUmask() { umask(old); }
};

TEST(FileFunc, WholeFileWriteReadAndCopy) {
  TempRoot dir;
  NoUmask no_umask;
  const std::string f = dir / "f";
  const std::string g = dir / "g";
  const std::string enoent = strerror(ENOENT);

  // Created by the stream with 0666 under umask 0, which the later write must keep.
  put_file(f, "old content");
  EXPECT_EQ(file_func_write(f.c_str(), "", 0), 0);  // 0 bytes truncates
  EXPECT_EQ(read_file(f), "");
  EXPECT_EQ(mode_of(f), 0666u) << "an existing file keeps its mode";
  // A new file gets 0644 from the helper itself, since the umask removes nothing.
  ASSERT_EQ(file_func_write(g.c_str(), "abc", 3), 0);
  EXPECT_EQ(mode_of(g), 0644u);

  // Three whole chunks plus 17 bytes, so the copy loop also handles a short last chunk.
  std::string big(3 * FILE_FUNC_COPY_CHUNK + 17, '\0');
  // i * 7 wraps modulo 256, giving varied bytes, including zeros, that a text-mode or string copy
  // would spoil.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(file_func_write(f.c_str(), big.data(), static_cast<uint32_t>(big.size())), 0);
  std::string back(big.size(), '\0');
  ASSERT_EQ(file_func_read(f.c_str(), back.data(), static_cast<uint32_t>(back.size())), 0);
  EXPECT_EQ(back, big);
  ASSERT_EQ(file_func_copy(f.c_str(), g.c_str()), 0);  // over a shorter existing target
  EXPECT_EQ(read_file(g), big);
  put_file(f, "");
  // An empty source over the larger target must leave the target empty.
  ASSERT_EQ(file_func_copy(f.c_str(), g.c_str()), 0);
  EXPECT_TRUE(exists(g));
  EXPECT_EQ(read_file(g), "");

  struct Failure {
    const char *what;
    std::function<int()> act;
    std::string func, text;
  };
  // 60 bytes where 100 are asked for: read hits end of file with errno still 0, hence strerror(0)
  // in the text.
  put_file(f, std::string(60, 'x'));
  char buf[100];
  // Inside a directory that does not exist, so open fails with ENOENT.
  const std::string missing = dir / "no/such";
  const Failure failures[] = {
      {"short file", [&] { return file_func_read(f.c_str(), buf, 100); }, "file_func_read",
       "read() unexpected end of file<" + f + ">, errno<" + strerror(0) + ">\n"},
      {"read missing", [&] { return file_func_read(missing.c_str(), buf, 1); }, "file_func_read", "open() failed\n"},
      {"read a directory", [&] { return file_func_read(dir.path().c_str(), buf, 1); }, "file_func_read",
       "read() failed, file<" + dir.path() + ">, errno<" + strerror(EISDIR) + ">\n"},
      {"write into missing dir", [&] { return file_func_write(missing.c_str(), "a", 1); }, "file_func_write",
       "open() failed, file<" + missing + ">, errno<" + enoent + ">\n"},
      {"write to a full device", [&] { return file_func_write("/dev/full", "a", 1); }, "file_func_write",
       "write() failed, file</dev/full>, errno<" + std::string(strerror(ENOSPC)) + ">\n"},
      {"copy missing source", [&] { return file_func_copy(missing.c_str(), g.c_str()); }, "file_func_copy",
       "open() failed, file<" + missing + ">, errno<" + enoent + ">\n"},
      {"copy into missing dir", [&] { return file_func_copy(f.c_str(), missing.c_str()); }, "file_func_copy",
       "open() failed, file<" + missing + ">, errno<" + enoent + ">\n"},
      {"copy to a full device", [&] { return file_func_copy(f.c_str(), "/dev/full"); }, "file_func_copy",
       "write() failed, file</dev/full>, errno<" + std::string(strerror(ENOSPC)) + ">\n"},
  };
  // Every failure returns 1 and logs one line under the failing function's name.
  for (const auto &c : failures) {
    int r = 0;
    const std::string err = stderr_of([&] { r = c.act(); });
    EXPECT_EQ(r, 1) << c.what;
    EXPECT_EQ(ff_func(err), c.func) << c.what;
    EXPECT_EQ(ff_text(err), c.text) << c.what;
  }
}

TEST(FileFunc, StreamWriters) {
  TempRoot dir;
  const std::string f = dir / "report.txt";
  FILE *out = nullptr;
  ASSERT_EQ(file_func_open_write(f.c_str(), &out), 0);
  ASSERT_NE(out, nullptr);
  // The stream's descriptor is opened close-on-exec.
  EXPECT_NE(fcntl(fileno(out), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(file_func_printf(out, "%s=%d;", "a", 5), 0);
  EXPECT_EQ(file_func_puts(out, "text;"), 0);
  // Writes 2 × 3 = 6 bytes, all of "xxyyzz", as the file content shows.
  EXPECT_EQ(file_func_write_bytes(out, "xxyyzz", 2, 3), 0);
  EXPECT_EQ(file_func_close(out), 0);
  EXPECT_EQ(read_file(f), "a=5;text;xxyyzz");

  // Failures are reported, never a crash.
  const std::string missing = dir / "no/such";
  // A failed open leaves the out pointer null.
  std::string err = stderr_of([&] { EXPECT_EQ(file_func_open_write(missing.c_str(), &out), 1); });
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ff_text(err), "fopen() failed, file<" + missing + ">, errno<" + strerror(ENOENT) + ">\n");
  // Every stream helper checks for a null stream before using it.
  for (const auto &op : std::initializer_list<std::function<int()>>{
           [] { return file_func_printf(nullptr, "%d", 1); }, [] { return file_func_puts(nullptr, "x"); },
           [] { return file_func_write_bytes(nullptr, "x", 1, 1); }, [] { return file_func_close(nullptr); }}) {
    int r = 0;
    EXPECT_EQ(ff_text(stderr_of([&] { r = op(); })), "Bad pFile\n");
    EXPECT_EQ(r, 1);
  }
  // Read-only, so the write fails and the message starts with the stream's address.
  FILE *ro = fopen(f.c_str(), "r");
  ASSERT_NE(ro, nullptr);
  err = stderr_of([&] { EXPECT_EQ(file_func_write_bytes(ro, "abcd", 2, 2), 1); });
  EXPECT_EQ(ff_text(err).rfind("write() failed, pFile<", 0), 0u) << err;
  fclose(ro);
  // A full device: a text larger than the stream buffer fails at once, a short one when the
  // stream is closed. (Capturing flushes every stream, so the short write happens inside.)
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Three times BUFSIZ cannot fit the stream buffer, so puts reaches the device and gets ENOSPC at
  // once.
  const std::string big(3 * BUFSIZ, 'b');
  err = stderr_of([&] { EXPECT_EQ(file_func_puts(full, big.c_str()), 1); });
  EXPECT_EQ(ff_text(err).rfind("puts() failed, pFile<0x", 0), 0u) << err;
  EXPECT_NE(err.find(std::string("errno<") + strerror(ENOSPC) + ">"), std::string::npos);
  // Clears the error flag of the big write, so the next puts reports only its own outcome.
  clearerr(full);
  err = stderr_of([&] {
    // Three bytes stay in the buffer, so puts succeeds and the ENOSPC shows up only when close
    // flushes.
    EXPECT_EQ(file_func_puts(full, "abc"), 0);
    EXPECT_EQ(file_func_close(full), 1);
  });
  EXPECT_EQ(ff_text(err).rfind("fclose() failed, pFile<0x", 0), 0u) << err;
  EXPECT_NE(err.find(std::string("errno<") + strerror(ENOSPC) + ">"), std::string::npos);
}

TEST(FileFunc, VirtualLineDirectoriesAndCaptureNames) {
  TempRoot root;
  NoUmask no_umask;
  char path[VL_FILE_PATH_SIZE];
  ASSERT_EQ(make_vl_pcap_file_name(path, 7), 0);
  EXPECT_STREQ(path, "/home/vl_id__07/VL_07.pcap");
  EXPECT_EQ(mode_of(root / "home/vl_id__07"), VL_DIR_MODE);
  EXPECT_EQ(mode_of(root / "home/vl_id__07") & 0002, 0u) << "never world-writable";
  ASSERT_EQ(make_vl_copy_pcap_file_name(path, 7), 0);  // the directory exists already
  EXPECT_STREQ(path, "/home/vl_id__07/VL_07_copy.pcap");
  ASSERT_EQ(make_vl_dir(path, 50), 0);
  EXPECT_STREQ(path, "/home/vl_id__50");
  // 255 gives three digits, the widest, and still fits VL_FILE_PATH_SIZE.
  ASSERT_EQ(make_vl_pcap_file_name(path, 255), 0);  // the widest number still fits
  EXPECT_STREQ(path, "/home/vl_id__255/VL_255.pcap");

  // A plain file in the way: logged, and the path is still written.
  put_file(root / "home/vl_id__03", "");
  // mkdir fails with EEXIST on the plain file; the helper returns 1 but still writes the path.
  std::string err = stderr_of([&] { EXPECT_EQ(make_vl_pcap_file_name(path, 3), 1); });
  EXPECT_STREQ(path, "/home/vl_id__03/VL_03.pcap");
  EXPECT_EQ(ff_func(err), "make_vl_dir");
  EXPECT_EQ(ff_text(err), std::string("mkdir() failed, dir</home/vl_id__03>, errno<") + strerror(EEXIST) + ">\n");
}

TEST(FileFunc, RemoveRecursiveRemovesTreesWithoutFollowingLinks) {
  TempRoot dir;
  const std::string top = dir / "top";
  const std::string outside = dir / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  put_file(outside + "/keep", "k");
  for (const char *d : {"", "/a", "/a/b", "/a/b/c", "/empty"}) ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
  for (const char *f : {"/f1", "/a/f2", "/a/b/c/f3"}) put_file(top + f, "x");
  // A link to a directory outside the tree: removal must delete the link, not what it points at.
  ASSERT_EQ(symlink(outside.c_str(), (top + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (top + "/dangling").c_str()), 0);

  // A full recursive removal prints nothing.
  EXPECT_EQ(stderr_of([&] { remove_recursive(top.c_str(), true); }), "");
  EXPECT_FALSE(exists(top));
  EXPECT_EQ(read_file(outside + "/keep"), "k");

  put_file(dir / "single", "x");
  // false removes a single file without opening it as a directory.
  remove_recursive((dir / "single").c_str(), false);
  EXPECT_FALSE(exists(dir / "single"));

  // The message depends on the mode: a file removal reports "Can't remove file", a recursive one
  // "Cannot open directory".
  std::string err = stderr_of([&] { remove_recursive((dir / "gone").c_str(), false); });
  EXPECT_EQ(err, "Can't remove file \"" + (dir / "gone") + "\": " + strerror(ENOENT) + "\n");
  err = stderr_of([&] { remove_recursive((dir / "gone").c_str(), true); });
  EXPECT_EQ(err, "Cannot open directory \"" + (dir / "gone") + "\": " + strerror(ENOENT) + "\n");
}

TEST(FileFunc, RemoveRecursiveLeavesEntriesWhosePathWouldBeCut) {
  TempRoot dir;
  // top/<200 chars>/<80 chars>: the inner path is longer than 255 characters.
  const std::string top = dir / "deep";
  // 200 characters, and an 80-character leaf below it, make the inner path longer than 255.
  const std::string mid = top + "/" + std::string(200, 'm');
  const std::string leaf_name(80, 'l');
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mid.c_str(), 0755), 0);
  ASSERT_GT(mid.size() + 1 + leaf_name.size(), 255u);
  put_file(mid + "/" + leaf_name, "x");
  put_file(mid + "/short", "x");
  // The long leaf fails with ENAMETOOLONG, so its directory stays non-empty; the short sibling is
  // still removed.
  const std::string err = stderr_of([&] { remove_recursive(top.c_str(), true); });
  EXPECT_NE(err.find("Can't remove file \"" + mid + "/" + leaf_name + "\": " + strerror(ENAMETOOLONG)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Can't remove directory \"" + mid + "\": " + strerror(ENOTEMPTY)), std::string::npos);
  EXPECT_TRUE(exists(mid + "/" + leaf_name));
  EXPECT_FALSE(exists(mid + "/short"));
}

// The mount points of this process's namespace, one per line.
std::string mount_points() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, out;
  while (std::getline(in, line)) {
    std::size_t p = 0;
    // Skips four space-separated fields; in mountinfo the fifth field is the mount point.
    for (int field = 0; field < 4 && p != std::string::npos; ++field) p = line.find(' ', p + 1);
    if (p == std::string::npos) continue;
    const auto end = line.find(' ', p + 1);
    out += line.substr(p + 1, end - p - 1) + "\n";
  }
  return out;
}

TEST(FileFunc, UnmountDataFileSystemsInAPrivateNamespace) {
  // Mounting needs root, so without it the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempRoot root;
  for (const char *d : {"/home/www", "/home/www/pdf", "/home/www/zmp", "/data", "/busy"}) {
    ASSERT_EQ(mkdir((root.path() + d).c_str(), 0755), 0) << d;
  }
  // /home/www/csv does not exist: skipped without a message.
  auto r = testsupport::run_in_child([&] {
    // Makes every mount private, so mounts and unmounts here do not propagate to the host.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      printf("SKIP private mount namespace: %s\n", strerror(errno));
      return;
    }
    for (const char *d : {"/home/www/pdf", "/home/www/zmp", "/data", "/busy"}) {
      if (mount("tmpfs", (root.path() + d).c_str(), "tmpfs", 0, "size=64k") != 0) {
        printf("SKIP tmpfs: %s\n", strerror(errno));
        return;
      }
    }
    printf("before:%d\n", static_cast<int>(mount_points().find(root.path() + "/data\n") != std::string::npos));
    // Must unmount the pdf, zmp and data tmpfs under the sandbox root, and skip the missing csv
    // silently.
    unmount_nand_filesystem();
    const std::string after = mount_points();
    for (const char *d : {"/home/www/pdf", "/home/www/zmp", "/data"}) {
      if (after.find(root.path() + d + "\n") != std::string::npos) printf("still mounted: %s\n", d);
    }
    // A busy file system: three attempts 1 s apart, then it stays mounted without a message.
    const int fd = open((root.path() + "/busy/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    const auto t0 = std::chrono::steady_clock::now();
    unmount_filesystem((root.path() + "/busy").c_str());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    printf("busy:%d after %lld ms\n",
           static_cast<int>(mount_points().find(root.path() + "/busy\n") != std::string::npos),
           static_cast<long long>(ms));
    close(fd);
    // Not a mount point: any other error is reported and the helper stops.
    unmount_filesystem((root.path() + "/home/www").c_str());
  });
  // The child printed a SKIP line when it could not set up namespace or tmpfs.
  if (r.out.rfind("SKIP", 0) == 0) GTEST_SKIP() << r.out;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_NE(r.out.find("before:1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("still mounted"), std::string::npos) << r.out;
  long long ms = 0;
  const auto busy = r.out.find("busy:1 after ");
  ASSERT_NE(busy, std::string::npos) << r.out;
  // 13 is the length of "busy:1 after ", so stoll starts at the milliseconds.
  ms = std::stoll(r.out.substr(busy + 13));
  // Three attempts have two 1 s waits between them: at least about 2000 ms, with slack for timing.
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 8000);  // two waits of 1 s, not more; a loaded machine may be slow
  EXPECT_EQ(ff_func(r.err), "unmount_filesystem") << r.err;
  EXPECT_EQ(ff_text(r.err), "Cannot unmount " + root.path() + "/home/www: " + strerror(EINVAL) + "\n");
}

}  // namespace
