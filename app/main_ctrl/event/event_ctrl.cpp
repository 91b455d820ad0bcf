// Start and main loop of the event process, and its own queue's messages.
#include "main_ctrl/event/event_ctrl.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "main_ctrl/event/event_state.h"

EVENT_STATE_TYPE tEvent;

namespace {

constexpr uint16_t POLL_TIMER_ID = 1;
constexpr uint8_t POLL_TIMER_INSTANCE = 255;
constexpr uint32_t UEVENT_KERNEL_GROUP = 1;
constexpr size_t CMDLINE_MAX = 4096;

}  // namespace

void event_check_nfs_root() {
  char path[PATH_MAX];
  root_path(path, sizeof path, "/proc/cmdline");
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    EVENT_LOG(0, "Can't open /proc/cmdline");
    return;
  }
  static char line[CMDLINE_MAX];
  line[0] = '\0';
  if (fgets(line, sizeof line, f) == nullptr && ferror(f) != 0) {
    EVENT_LOG(0, "Error reading /proc/cmdline: %s", strerror(errno));
    fclose(f);
    return;
  }
  fclose(f);
  if (strstr(line, "root=/dev/nfs") != nullptr) {
    tEvent.bNfsRoot = 1;
    tEvent.abPortOn[0] = 1;
    tEvent.abPortOn[1] = 1;
  }
}

namespace {

// Writing "add" into a device's uevent file makes the kernel announce the device again.
void replay_device(const char *dir) {
  char file[PATH_MAX];
  if (snprintf(file, sizeof file, "%s/uevent", dir) >= static_cast<int>(sizeof file)) return;
  struct stat st{};
  if (lstat(file, &st) != 0 || !S_ISREG(st.st_mode) || strstr(file, "usb") == nullptr) return;
  const int fd = open(file, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    EVENT_LOG(0, "Cannot open \"%s\": %s", file, strerror(errno));
    return;
  }
  if (write(fd, "add", 3) != 3) EVENT_LOG(0, "Cannot write \"%s\": %s", file, strerror(errno));
  close(fd);
}

// Pre-order, so that a device is announced before its interfaces and their device nodes. Symbolic
// links are not followed (sysfs links back up the tree).
void replay_tree(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) {
    EVENT_LOG(0, "Cannot open directory \"%s\": %s", dir, strerror(errno));
    return;
  }
  replay_device(dir);
  for (;;) {
    errno = 0;
    const dirent *e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) EVENT_LOG(0, "Could not read directory entries: %s", strerror(errno));
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char sub[PATH_MAX];
    if (snprintf(sub, sizeof sub, "%s/%s", dir, e->d_name) >= static_cast<int>(sizeof sub)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = lstat(sub, &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) replay_tree(sub);
  }
  closedir(d);
}

}  // namespace

void event_inject_hotplug_events(const char *directory) { replay_tree(directory); }

void event_ctrl_init() {
  char path[PATH_MAX];
  root_path(path, sizeof path, "/dev/sdrv1");
  tEvent.iSdrvFd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tEvent.iSdrvFd < 0) EVENT_LOG(3, "Can't open /dev/sdrv1");

  tEvent.iNetlinkFd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (tEvent.iNetlinkFd < 0) EVENT_LOG(3, "Can't create netlink socket");
  // Only the kernel's group: udev's re-broadcast (group 2) and other senders are not listened to.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = static_cast<uint32_t>(getpid());
  addr.nl_groups = UEVENT_KERNEL_GROUP;
  int bound = bind(tEvent.iNetlinkFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  if (bound != 0 && errno == EADDRINUSE) {
    // Another socket already holds the port id of our pid (port ids are not only taken by pids):
    // let the kernel choose one instead of ending the application.
    addr.nl_pid = 0;
    bound = bind(tEvent.iNetlinkFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  }
  if (bound != 0) {
    EVENT_LOG(3, "bind() failed on netlink socket");
  }

  event_check_nfs_root();
  root_path(path, sizeof path, "/sys/devices");
  event_inject_hotplug_events(path);

  if (!tEvent.tRegistrants.create() || !tEvent.tUsbDevices.create() || !tEvent.tHeld.create()) {
    EVENT_LOG(3, "event_ctrl: calloc error");
  }
  tEvent.tPollTimer = TIMER_HANDLE_TYPE{};
  put_be16(&tEvent.tPollTimer.abId[0], POLL_TIMER_ID);
  tEvent.tPollTimer.abId[2] = POLL_TIMER_INSTANCE;
}

void event_message_evaluation(EVENT_CTX_TYPE &ctx) {
  ctx.ptMsg = nullptr;
  if (rcv_msg_extended(IPC_EVENT, &ctx.ptMsg, nullptr, 0) != 0 || ctx.ptMsg == nullptr) return;
  const LX_MSG_TYPE *m = ctx.ptMsg;
  ctx.wType = msg_type(m);
  const uint16_t type = ctx.wType;
  switch (type) {
    case MSG_CC_DEVICE_CONFIG:
    case MSG_CC_CONFIGURATION:
    case MSG_CC_FULL_CONFIGURATION_SENT:
    case MSG_CC_STORAGE_PATH:
      conf_chain_take(IPC_EVENT, &ctx.ptMsg, &tEvent.tConf);
      if (type == MSG_CC_FULL_CONFIGURATION_SENT) event_full_configuration_received();
      break;
    case MSG_CC_REG_FOR_USB_DEV_EVENTS:
      event_handle_registration(m);
      break;
    case MSG_EXPIRY:
      // The whole handle: an expiry of a run that was stopped or restarted meanwhile does not count.
      if (msg_body_length(m) >= TIMER_HANDLE_SIZE && memcmp(m->abBody, &tEvent.tPollTimer, TIMER_HANDLE_SIZE) == 0 &&
          tEvent.bPollActive != 0) {
        event_next_polling_interval();
      }
      break;
    case MSG_CC_SERVICE_COMMON:
      break;
    default:
      EVENT_LOG(0, "rcvd disallowed message <%d>", type);
      break;
  }
  release_msg(&ctx.ptMsg);
}

void event_ctrl() {
  event_ctrl_init();
  EVENT_CTX_TYPE ctx;
  for (;;) {
    pollfd p[3] = {{tEvent.iNetlinkFd, POLLIN, 0}, {tEvent.iSdrvFd, POLLIN, 0}, {get_proc_fifo_fd(IPC_EVENT), POLLIN, 0}};
    // Messages already read from the queue do not show on its descriptor: no wait while they are there.
    const bool held = rcv_msg_held(IPC_EVENT);
    if (poll(p, 3, held ? 0 : -1) < 0) {
      if (errno != EINTR) EVENT_LOG(0, "select() failed: %s", strerror(errno));
      continue;
    }
    if (p[0].revents != 0) event_recv_netlink_msg();
    if (p[1].revents != 0) event_read_sdrv_stat();
    if (held || p[2].revents != 0) event_message_evaluation(ctx);
  }
}
