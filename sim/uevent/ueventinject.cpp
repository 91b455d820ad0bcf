// ueventinject: kernel hot-plug events inside a private network namespace.
//
// The kernel re-broadcasts a uevent that a privileged process sends to its NETLINK_KOBJECT_UEVENT
// socket, to multicast group 1 of the sender's network namespace, with sender port id 0 and a
// sequence number appended: to a listener it is a kernel event in every respect, and the host's
// udev, in the initial namespace, never sees it. The tool refuses to run in the initial namespace.
// The usage text below is what --help prints.
#include <limits.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compared with pid 1's namespace when that can be read; otherwise a namespace with any interface
// besides the loopback is taken for the host's.
bool in_initial_net_namespace() {
  struct stat self {};
  struct stat init {};
  // When its own namespace cannot be read, the process counts as being in the initial namespace
  // and therefore refuses to run.
  if (stat("/proc/self/ns/net", &self) != 0) return true;
  // The same inode on the same device means the same namespace as pid 1.
  if (stat("/proc/1/ns/net", &init) == 0) return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
  struct if_nameindex *names = if_nameindex();
  if (names == nullptr) return true;
  bool other = false;
  // After "unshare -n" only "lo" exists, so other stays false; a failing if_nameindex counts as
  // the host's namespace.
  for (const struct if_nameindex *i = names; i->if_index != 0; ++i) {
    if (strcmp(i->if_name, "lo") != 0) other = true;
  }
  if_freenameindex(names);
  return other;
}

int open_socket() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    perror("ueventinject: socket");
    return -1;
  }
  // With nl_pid and nl_groups left at zero the kernel chooses the port id and the socket joins no
  // multicast group.
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    perror("ueventinject: bind");
    close(fd);
    return -1;
  }
  return fd;
}

// One request to the kernel; it answers with an acknowledgement that carries the result.
bool send_uevent(int fd, const std::string &payload) {
  // NLMSG_SPACE rounds up to netlink alignment; the vector's bytes start at zero, so the padding
  // is zero too.
  std::vector<char> buf(NLMSG_SPACE(payload.size()));
  auto *h = reinterpret_cast<nlmsghdr *>(buf.data());
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
  h->nlmsg_type = NLMSG_MIN_TYPE;
  // NLM_F_ACK asks for the reply that recv reads below.
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h->nlmsg_seq = 1;
  memcpy(NLMSG_DATA(h), payload.data(), payload.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Only nlmsg_len bytes go out, not the padded buffer; nl_pid 0 addresses the kernel.
  if (sendto(fd, buf.data(), h->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
    perror("ueventinject: send");
    return false;
  }
  char ack[4096];
  const ssize_t n = recv(fd, ack, sizeof ack, 0);
  // A reply too short to hold an nlmsgerr, including a failed recv, leaves the result true.
  if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
    const auto *ah = reinterpret_cast<const nlmsghdr *>(ack);
    const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(ah));
    // error 0 is a plain acknowledgement; any other value is a negative errno, hence -e->error for
    // strerror.
    if (ah->nlmsg_type == NLMSG_ERROR && e->error != 0) {
      fprintf(stderr, "ueventinject: kernel refused the event: %s\n", strerror(-e->error));
      return false;
    }
  }
  return true;
}

// E.g. ("add", "/devices/x", {"SUBSYSTEM=usb"}) gives "add@/devices/x", "ACTION=add",
// "DEVPATH=/devices/x" and "SUBSYSTEM=usb", each followed by a NUL.
std::string event_payload(const std::string &action, const std::string &devpath, const std::vector<std::string> &fields) {
  std::string p = action + "@" + devpath;
  p.push_back('\0');
  auto add = [&p](const std::string &f) {
    p += f;
    p.push_back('\0');
  };
  add("ACTION=" + action);
  add("DEVPATH=" + devpath);
  for (const auto &f : fields) add(f);
  return p;
}

// --- watch -------------------------------------------------------------------------------------

struct DEVICE {
  std::string devpath;               // "/devices/..."
  std::vector<std::string> fields;   // KEY=VALUE lines of the uevent file
  std::string content;               // the file as it was
};

// A file that cannot be read yields an empty string.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Walks the tree depth first; each directory holding a regular uevent file becomes a DEVICE, keyed
// in out by its inotify watch descriptor.
void collect(const std::string &sysroot, const std::string &dir, int ino, std::map<int, DEVICE> *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string file = dir + "/uevent";
  struct stat st {};
  if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    DEVICE dev;
    // With sysroot "/r/sys", the directory "/r/sys/devices/usb1" gives "/devices/usb1".
    dev.devpath = dir.substr(sysroot.size());
    dev.content = read_file(file);
    char link[PATH_MAX];
    // One byte is held back because readlink writes no terminating zero.
    const ssize_t n = readlink((dir + "/subsystem").c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      const char *base = strrchr(link, '/');
      // The last part of the link becomes the subsystem, e.g. "../../bus/usb" gives
      // "SUBSYSTEM=usb", placed ahead of the file's own lines.
      dev.fields.push_back(std::string("SUBSYSTEM=") + (base != nullptr ? base + 1 : link));
    }
    std::istringstream lines(dev.content);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.find('=') != std::string::npos) dev.fields.push_back(line);
    }
    // IN_CLOSE_WRITE fires when a writer closes the file, so the whole written word is there to be
    // read.
    const int wd = inotify_add_watch(ino, file.c_str(), IN_CLOSE_WRITE);
    if (wd >= 0) (*out)[wd] = dev;
  }
  while (const dirent *e = readdir(d)) {
    // Only entries reported as directories are descended into; symbolic links are not followed.
    if (e->d_type != DT_DIR || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    collect(sysroot, dir + "/" + e->d_name, ino, out);
  }
  closedir(d);
}

int watch(const std::string &sysroot, int fd) {
  const int ino = inotify_init1(IN_CLOEXEC);
  if (ino < 0) {
    perror("ueventinject: inotify");
    return 1;
  }
  std::map<int, DEVICE> devices;
  collect(sysroot, sysroot + "/devices", ino, &devices);
  // Printed only after every watch has been added, and flushed so that a reader on a pipe sees it
  // at once.
  printf("READY %zu\n", devices.size());
  fflush(stdout);
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = read(ino, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    for (ssize_t i = 0; i < n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(buf + i);
      // The next event begins after the header plus ev->len name bytes; the offset moves on before
      // any continue.
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const auto it = devices.find(ev->wd);
      if (it == devices.end()) continue;
      const DEVICE &dev = it->second;
      const std::string file = sysroot + dev.devpath + "/uevent";
      const std::string written = read_file(file);
      std::string action;
      // rfind(a, 0) is a prefix test, so "add\n" gives "add".
      for (const char *a : {"add", "remove", "change"}) {
        if (written.rfind(a, 0) == 0) action = a;
      }
      if (action.empty()) continue;  // our own restore, or anything else
      // Writing the saved content back raises another close event, which the check above passes
      // over when that content starts with none of the three words.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << dev.content;
      // The fields are the ones read when the watch began, not what the file holds now.
      if (send_uevent(fd, event_payload(action, dev.devpath, dev.fields))) {
        printf("SENT %s@%s\n", action.c_str(), dev.devpath.c_str());
        fflush(stdout);
      }
    }
  }
}

const char *const USAGE =
    "usage: ueventinject send ACTION DEVPATH [KEY=VALUE ...] [; send ... | ; raw ...]\n"
    "           \"ACTION@DEVPATH\", ACTION=, DEVPATH=, then the fields, each NUL-terminated. Events\n"
    "           separated by \";\" words go out in order.\n"
    "       ueventinject raw TEXT [TEXT ...] [; ...]\n"
    "           the texts as they stand, each NUL-terminated (malformed events for robustness tests)\n"
    "       ueventinject watch SYSROOT\n"
    "           plays the kernel's side of a sysfs tree of regular files: writing \"add\", \"remove\" or\n"
    "           \"change\" into SYSROOT/devices/.../uevent announces that device with the KEY=VALUE\n"
    "           lines the file held when the watch started (SUBSYSTEM from its \"subsystem\" link when\n"
    "           there is one), and the file gets that content back. Prints \"READY\" once every file\n"
    "           is watched and \"SENT <action>@<devpath>\" per event.\n"
    "  Kernel hot-plug events, inside a network namespace of its own only (the host's udev must not\n"
    "  see them).\n"
    "Examples:\n"
    "  unshare -n ueventinject send add /devices/usb1/1-1 SUBSYSTEM=usb DEVTYPE=usb_device PRODUCT=1d6b/2/0\n"
    "  unshare -n ueventinject watch \"$APPCORE_ROOT/sys\"\n";

void usage() { fputs(USAGE, stderr); }

}  // namespace

int main(int argc, char **argv) {
  // Help is answered before the namespace check, so it works in any namespace.
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(USAGE, stdout);
    return 0;
  }
  if (argc < 3) {
    usage();
    return 2;
  }
  // Checked before any netlink socket is opened.
  if (in_initial_net_namespace()) {
    fprintf(stderr, "ueventinject: refusing to run in the initial network namespace (use unshare -n)\n");
    return 3;
  }
  const int fd = open_socket();
  if (fd < 0) return 1;
  const std::string cmd = argv[1];
  if (cmd == "send" || cmd == "raw") {
    // Splits the words at ";", with argv[1] as the first group's command word: "send add /d ; raw
    // x" gives {send, add, /d} and {raw, x}.
    std::vector<std::vector<std::string>> events(1);
    for (int i = 1; i < argc; ++i) {
      if (strcmp(argv[i], ";") == 0) {
        events.emplace_back();
      } else {
        events.back().push_back(argv[i]);
      }
    }
    for (const auto &e : events) {
      std::string payload;
      if (e.size() >= 3 && e[0] == "send") {
        payload = event_payload(e[1], e[2], std::vector<std::string>(e.begin() + 3, e.end()));
      } else if (e.size() >= 2 && e[0] == "raw") {
        for (size_t i = 1; i < e.size(); ++i) {
          payload += e[i];
          payload.push_back('\0');
        }
      } else {
        // A malformed group stops the run before it is sent, but the groups before it have already
        // gone out.
        usage();
        return 2;
      }
      // Stops at the first event the kernel refuses; later events are not sent.
      if (!send_uevent(fd, payload)) return 1;
    }
    return 0;
  }
  // Only argv[2] is used; any further words are ignored.
  if (cmd == "watch") return watch(argv[2], fd);
  usage();
  return 2;
}
