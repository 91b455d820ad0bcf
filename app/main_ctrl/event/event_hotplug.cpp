// The kernel's hot-plug events: USB devices arriving and leaving, their interfaces, the device
// nodes that make them usable, and over-current reports.
//
// A device the table knows fills the slot of its kind at once. A device it does not know waits in
// the USB device list for its first interface event; a mass-storage interface then fills the slot
// through the table's class row. The slot becomes ready when the device node the row names appears
// below the device's path.
#include <linux/netlink.h>
#include <regex.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"

namespace {

// Kernel hot-plug messages are at most 2048 bytes; one that does not fit here is dropped whole.
constexpr size_t UEVENT_BUFFER_SIZE = 4096;
// Number texts given to word_of are cut to this many characters before they are parsed.
constexpr size_t WORD_TEXT_MAX = 16;
// A device path component longer than this is skipped when the bus and port path are searched for.
constexpr size_t COMPONENT_MAX = 64;
// Basic regular expression syntax, so "\+" means one or more. Both "3-1" and "3-1.4:1.0" match,
// and "usb3" does not; a root hub's own interface "1-0:1.0" also matches and later gives port path
// "0".
const char *const INTERFACE_PATH_PATTERN = "^[0-9]\\+-[0-9]\\+[0-9\\.:]*$";

// Only add, remove and change are handled; bind, unbind and the rest become Other.
enum class Action { Add, Remove, Change, Other };

// A view of one kernel message, not an owner: buf holds NUL-separated fields, and the first is the
// "action@devpath" header.
struct UEVENT_TYPE {
  const char *buf;
  size_t len;
  Action action;

  // The value of KEY=value among the fields after the action text, or NULL.
  const char *value(const char *key) const {
    // Begins after the header. A field counts only when the key is followed directly by '=', so
    // key "DEV" does not match "DEVPATH=/x" because f[3] is 'P'.
    const size_t klen = strlen(key);
    size_t i = strnlen(buf, len) + 1;
    while (i < len) {
      const char *f = buf + i;
      const size_t flen = strnlen(f, len - i);
      if (flen > klen && f[klen] == '=' && strncmp(f, key, klen) == 0) return f + klen + 1;
      i += flen + 1;
    }
    return nullptr;
  }
  bool is(const char *key, const char *expected) const {
    const char *v = value(key);
    return v != nullptr && strcmp(v, expected) == 0;
  }
};

// Only the header's prefix up to "@/" is compared. Fewer than 6 bytes cannot hold a header with a
// path and give Other.
Action action_of(const char *buf, size_t len) {
  if (len < 6) return Action::Other;
  if (strncmp(buf, "add@/", 5) == 0) return Action::Add;
  if (strncmp(buf, "remove@/", 8) == 0) return Action::Remove;
  if (strncmp(buf, "change@/", 8) == 0) return Action::Change;
  return Action::Other;
}

// Copies at most n characters of [begin, end) into a NUL-terminated buffer of n + 1 bytes.
void copy_text(char *out, size_t n, const char *begin, const char *end) {
  // For example, 20 characters with n = 16 keep the first 16 and put the NUL at out[16].
  size_t k = static_cast<size_t>(end - begin);
  if (k > n) k = n;
  memcpy(out, begin, k);
  out[k] = '\0';
}

// Parses the text between begin and end without changing the source, which need not be
// NUL-terminated there.
bool word_of(const char *begin, const char *end, int base, uint16_t *out) {
  char text[WORD_TEXT_MAX + 1];
  copy_text(text, WORD_TEXT_MAX, begin, end);
  return event_string_to_word(text, base, out);
}

// The port path of a device path: the text after the last dash of its last component when that
// component begins with a digit (3-2.1 -> 2.1; a root hub's usb3 has none).
void port_path_of(const char *devpath, char *out, size_t size) {
  // Only the last component counts: for "/devices/.../usb3/3-2/3-2.1" it is "3-2.1". A component
  // without a dash also yields an empty path, and a longer result is cut to size.
  const char *last = strrchr(devpath, '/');
  last = last != nullptr ? last + 1 : devpath;
  out[0] = '\0';
  if (*last < '0' || *last > '9') return;
  const char *dash = strrchr(last, '-');
  if (dash == nullptr) return;
  snprintf(out, size, "%s", dash + 1);
}

// Needs BUSNUM and DEVNUM as decimal and PRODUCT as hexadecimal "vendor/product[/rest]", so
// "46d/c52b/1201" gives vendor 0x46d and product 0xc52b. It also needs DEVPATH. On any failure
// info is left unchanged.
bool event_nl_get_usb_dev_info(const UEVENT_TYPE &ev, USB_DEVICE_INFO_TYPE *info) {
  uint16_t bus = 0;
  uint16_t dev = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  const char *v = ev.value("BUSNUM");
  if (v == nullptr) {
    EVENT_LOG(0, "Couldn't find bus number");
    return false;
  }
  if (!event_string_to_word(v, 10, &bus)) return false;
  v = ev.value("DEVNUM");
  if (v == nullptr) {
    EVENT_LOG(0, "Couldn't find device number");
    return false;
  }
  if (!event_string_to_word(v, 10, &dev)) return false;
  v = ev.value("PRODUCT");
  if (v == nullptr) {
    EVENT_LOG(0, "Couldn't find vendor and product id");
    return false;
  }
  const char *slash = strchr(v, '/');
  if (slash == nullptr) {
    EVENT_LOG(0, "Couldn't parse product id");
    return false;
  }
  // The third PRODUCT field is optional: without a second slash the product id runs to the end of
  // the value.
  const char *end = strchr(slash + 1, '/');
  if (end == nullptr) end = slash + 1 + strlen(slash + 1);
  if (!word_of(v, slash, 16, &vendor) || !word_of(slash + 1, end, 16, &product)) return false;
  v = ev.value("DEVPATH");
  if (v == nullptr) {
    EVENT_LOG(0, "Couldn't find device path");
    return false;
  }
  *info = USB_DEVICE_INFO_TYPE{};
  info->wVendorId = vendor;
  info->wProductId = product;
  info->wBusNumber = bus;
  info->wDeviceNumber = dev;
  port_path_of(v, info->acPortPath, sizeof info->acPortPath);
  return true;
}

// Bus number and port path from the last component of the interface's device path that names a
// USB port (3-1:1.0 -> bus 3, path 1).
bool event_nl_get_usb_bus_and_path(const UEVENT_TYPE &ev, uint16_t *bus, char *path, size_t size) {
  const char *devpath = ev.value("DEVPATH");
  if (devpath == nullptr) {
    EVENT_LOG(0, "Couldn't find device path");
    return false;
  }
  // For "/devices/.../usb3/3-1/3-1:1.0", "3-1" and then "3-1:1.0" match. The colon is cut to give
  // "3-1", so bus is 3 and path is "1"; "3-1.4:1.0" gives path "1.4".
  char found[COMPONENT_MAX + 1] = "";
  const char *p = devpath;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char *e = strchr(p, '/');
    if (e == nullptr) e = p + strlen(p);
    // Empty components, which come from repeated slashes, and components too long for comp are
    // skipped.
    if (e > p && static_cast<size_t>(e - p) <= COMPONENT_MAX) {
      char comp[COMPONENT_MAX + 1];
      copy_text(comp, COMPONENT_MAX, p, e);
      if (event_regex_match(INTERFACE_PATH_PATTERN, comp)) memcpy(found, comp, sizeof comp);
    }
    p = e;
  }
  if (found[0] == '\0') {
    EVENT_LOG(0, "Couldn't parse device path");
    return false;
  }
  // Drops the ":config.interface" suffix, so the last dash is the one before the port path.
  char *colon = strchr(found, ':');
  if (colon != nullptr) *colon = '\0';
  const char *first_dash = strchr(found, '-');
  const char *last_dash = strrchr(found, '-');
  // The pattern guarantees that a dash exists, so first_dash is never null here.
  if (!word_of(found, first_dash, 10, bus)) return false;
  snprintf(path, size, "%s", last_dash + 1);
  return true;
}

// INTERFACE is "class/subclass/protocol" in decimal ("8/6/80" gives class 8). All three must
// parse, but only the class is returned.
bool event_nl_get_usb_interface_class(const UEVENT_TYPE &ev, uint8_t *cls) {
  const char *v = ev.value("INTERFACE");
  if (v == nullptr) {
    EVENT_LOG(0, "Couldn't find interface string");
    return false;
  }
  unsigned char sub = 0;
  unsigned char proto = 0;
  if (sscanf(v, "%hhu/%hhu/%hhu", cls, &sub, &proto) != 3) {
    EVENT_LOG(0, "Couldn't parse interface string");
    return false;
  }
  return true;
}

// A one-character port path such as "2" means the device sits right on a root hub port; "2.1"
// means it is behind a hub.
bool directly_on_port(const USB_DEVICE_INFO_TYPE &info) { return strnlen(info.acPortPath, sizeof info.acPortPath) == 1; }

// A kind that needs port power but arrives on an unpowered known port is ignored. When the kind's
// slot is already taken, the new device only counts against its port, if it sits directly on one.
// Otherwise it fills the slot, which is not ready until its device node appears.
void fill_kind_slot(unsigned row, const USB_DEVICE_INFO_TYPE &info) {
  const uint32_t kind = a1tUsbDeviceTable[row].dwKind;
  const uint8_t port = event_port_of_bus(info.wBusNumber);
  if (usb_kind_needs_port_power(kind) && port != USB_PORT_NONE && tEvent.abPortOn[port] == 0) {
    EVENT_LOG(0, "usb device %04x:%04x on unpowered port %d ignored", info.wVendorId.get(), info.wProductId.get(), port);
    return;
  }
  USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[kind];
  if (s.bPresent != 0) {
    if (directly_on_port(info)) event_port_off_unwanted(port);
  } else {
    s.bPresent = 1;
    s.bReady = 0;
    s.wRow = static_cast<uint16_t>(row);
    s.tInfo = info;
    // With a registrant waiting for this kind, polling of its port ends. A device nobody wants
    // that sits directly on a port is handed to event_port_off_unwanted instead.
    if (event_kind_has_registrant(kind)) {
      if (port != USB_PORT_NONE) tEvent.abPollPort[port] = 0;
    } else if (directly_on_port(info)) {
      event_port_off_unwanted(port);
    }
  }
  // Runs on every path except the unpowered-port return; outside the hardware-basis access
  // profile, the polling stops.
  if (!event_access_check()) event_stop_polling();
}

// Place means bus and port path only. The device number is not compared, so a device plugged again
// into the same socket has the same place.
bool same_place(const USB_DEVICE_INFO_TYPE &a, const USB_DEVICE_INFO_TYPE &b) {
  return a.wBusNumber.get() == b.wBusNumber.get() && strncmp(a.acPortPath, b.acPortPath, sizeof a.acPortPath) == 0;
}

// There are three outcomes. A hub from the table hands its port to event_port_off_unwanted, a
// known device fills its kind slot, and any other device waits in the list for an interface event.
// Root hubs (empty path) and paths starting with '0' are dropped.
void usb_device_added(const USB_DEVICE_INFO_TYPE &info) {
  const int row = usb_table_row_of_ids(info.wVendorId, info.wProductId);
  if (row >= 0 && a1tUsbDeviceTable[row].dwKind == USB_KIND_HUB) {
    event_port_off_unwanted(event_port_of_bus(info.wBusNumber));
  } else if (row >= 0) {
    fill_kind_slot(static_cast<unsigned>(row), info);
  } else if (info.acPortPath[0] != '\0' && info.acPortPath[0] != '0') {
    // A device added again (a replay) takes the place of its earlier entry.
    USB_DEVICE_INFO_TYPE *known = tEvent.tUsbDevices.find([&info](const USB_DEVICE_INFO_TYPE &d) { return same_place(d, info); });
    if (known != nullptr) {
      *known = info;
    } else if (!tEvent.tUsbDevices.push_back(info)) {
      EVENT_LOG(0, "no memory for usb device %04x:%04x, ignored", info.wVendorId.get(), info.wProductId.get());
    }
  }
}

// The kind comes from the table or, for a device that filled its slot through an interface class,
// from the present slot with the same ids. Devices of no kind are only taken off the waiting list.
void usb_device_removed(const USB_DEVICE_INFO_TYPE &info) {
  const int row = usb_table_row_of_ids(info.wVendorId, info.wProductId);
  int kind = row >= 0 ? static_cast<int>(a1tUsbDeviceTable[row].dwKind) : -1;
  if (kind < 0) {
    for (unsigned k = 0; k < USB_NOF_KINDS; ++k) {
      const USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[k];
      if (s.bPresent != 0 && s.tInfo.wVendorId.get() == info.wVendorId.get() &&
          s.tInfo.wProductId.get() == info.wProductId.get()) {
        kind = static_cast<int>(k);
        break;
      }
    }
  }
  if (kind < 0) {
    // any leaves the list's cursor on the match, and that is what erase_found removes.
    if (tEvent.tUsbDevices.any([&info](const USB_DEVICE_INFO_TYPE &d) { return same_place(d, info); })) {
      tEvent.tUsbDevices.erase_found();
    }
    return;
  }
  USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[kind];
  // Removing a second device of the same kind, which was never put in the slot, leaves the slot
  // alone. Only the same device number at the same place clears it.
  if (s.bPresent == 0 || s.tInfo.wDeviceNumber.get() != info.wDeviceNumber.get() || !same_place(s.tInfo, info)) return;
  s.bPresent = 0;
  s.bReady = 0;
  event_notify_kind(static_cast<uint32_t>(kind), 0);
  // Registrants hear event 0 before the re-evaluation. The re-evaluation runs only outside the
  // hardware-basis profile.
  if (!event_access_check()) event_reevaluate_after_removal(s);
}

// Only devices waiting in the list are considered, matched by bus and port path. The first table
// row whose nonzero interface class equals this interface's class gives the kind.
void usb_interface_added(const UEVENT_TYPE &ev) {
  uint16_t bus = 0;
  char path[sizeof(USB_DEVICE_INFO_TYPE{}.acPortPath)];
  if (!event_nl_get_usb_bus_and_path(ev, &bus, path, sizeof path)) {
    EVENT_LOG(0, "Invalid usb interface hotplug message");
    return;
  }
  // Path "0" is a root hub's own interface, and an empty path has no port, so neither can be a
  // waiting device.
  if (path[0] == '\0' || path[0] == '0') return;
  const USB_DEVICE_INFO_TYPE *waiting = tEvent.tUsbDevices.find([bus, &path](const USB_DEVICE_INFO_TYPE &d) {
    return d.wBusNumber.get() == bus && strncmp(d.acPortPath, path, sizeof d.acPortPath) == 0;
  });
  if (waiting == nullptr) return;
  uint8_t cls = 0;
  if (!event_nl_get_usb_interface_class(ev, &cls)) {
    EVENT_LOG(0, "Invalid usb interface hotplug message");
    return;
  }
  // Rows without an interface class are found by their ids only.
  for (unsigned row = 0; row < USB_DEVICE_TABLE_ROWS; ++row) {
    if (a1tUsbDeviceTable[row].bInterfaceClass != 0 && a1tUsbDeviceTable[row].bInterfaceClass == cls) {
      // Copied first, because waiting points into the list's storage and erase_found frees it.
      const USB_DEVICE_INFO_TYPE info = *waiting;
      tEvent.tUsbDevices.erase_found();
      fill_kind_slot(row, info);
      return;
    }
  }
  // With no matching row, the device stays waiting, so a later interface can still match. A device
  // directly on a port still hands that port to event_port_off_unwanted.
  if (strlen(path) == 1) event_port_off_unwanted(event_port_of_bus(bus));
}

// A device node below a present slot's device makes the slot ready when it is the one its row names.
void device_node_added(const UEVENT_TYPE &ev) {
  // Runs for every add event. The place string ends in '/', so slot "3-2.1" gives "/3-2.1/", which
  // matches paths below 3-2.1 but not "/3-2.10/".
  const char *devpath = ev.value("DEVPATH");
  if (devpath == nullptr) return;
  for (uint32_t k = 0; k < USB_NOF_KINDS; ++k) {
    USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[k];
    if (s.bPresent == 0) continue;
    char place[48];
    snprintf(place, sizeof place, "/%d-%.16s/", s.tInfo.wBusNumber.get(), s.tInfo.acPortPath);
    if (strstr(devpath, place) == nullptr) continue;
    // The modulo keeps the stored row index inside the table.
    const USB_DEVICE_TABLE_TYPE &row = a1tUsbDeviceTable[s.wRow.get() % USB_DEVICE_TABLE_ROWS];
    const char *value = row.acKey[0] != '\0' ? ev.value(row.acKey) : nullptr;
    // The slot becomes ready only when SUBSYSTEM equals the row's subsystem and the field named by
    // acKey matches acPattern; its value is then kept as the device name and registrants get event
    // 1.
    if (ev.is("SUBSYSTEM", row.acSubsystem) && value != nullptr && event_regex_match(row.acPattern, value)) {
      snprintf(s.acDevName, sizeof s.acDevName, "%s", value);
      s.bReady = 1;
      event_notify_kind(k, 1);
    }
    // The search ends at the first present slot whose place is in the path, whether or not the
    // node matched.
    return;
  }
}

// Needs a usb_interface change event with OVERCURRENT=TRUE. OCPORT must be "1" or "2", and that
// number is passed on as the port; other values are ignored.
void over_current(const UEVENT_TYPE &ev) {
  if (!ev.is("SUBSYSTEM", "usb") || !ev.is("DEVTYPE", "usb_interface") || !ev.is("OVERCURRENT", "TRUE")) return;
  uint8_t port = 0;
  if (ev.is("OCPORT", "1")) {
    port = 1;
  } else if (ev.is("OCPORT", "2")) {
    port = 2;
  } else {
    return;
  }
  event_report_over_current(port);
}

}  // namespace

// Compiles the pattern on every call, with basic syntax and REG_NOSUB because only match or no
// match is needed.
bool event_regex_match(const char *pattern, const char *text) {
  regex_t re;
  const int rc = regcomp(&re, pattern, REG_NOSUB);
  if (rc != 0) {
    char why[128];
    regerror(rc, &re, why, sizeof why);
    EVENT_LOG(0, "RegEx compilation failed: %s", why);
    return false;
  }
  const bool match = regexec(&re, text, 0, nullptr, 0) == 0;
  regfree(&re);
  return match;
}

// Signs and empty text are rejected before strtoul, which would otherwise accept "-1" by wrapping
// it. Trailing characters, range errors and values above 0xFFFF also fail, so "65536" gives false.
bool event_string_to_word(const char *text, int base, uint16_t *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = text[0] != '\0' && text[0] != '-' && text[0] != '+' ? strtoul(text, &end, base) : 0;
  if (end == nullptr || end == text || *end != '\0' || errno != 0 || v > 0xFFFF) {
    EVENT_LOG(0, "No valid number in string: %s", text);
    return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

void event_recv_netlink_msg() {
  char buf[UEVENT_BUFFER_SIZE + 1];
  sockaddr_nl src{};
  // The buffer has one byte more than is received, so a full message can still get its terminating
  // NUL.
  iovec iov{buf, UEVENT_BUFFER_SIZE};
  msghdr mh{};
  mh.msg_name = &src;
  mh.msg_namelen = sizeof src;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  const ssize_t n = recvmsg(tEvent.iNetlinkFd, &mh, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) EVENT_LOG(0, "recv() failed on netlink socket: %s", strerror(errno));
    return;
  }
  // MSG_TRUNC is set when the datagram was longer than the buffer.
  if ((mh.msg_flags & MSG_TRUNC) != 0) {
    EVENT_LOG(0, "hot-plug message longer than %u bytes dropped", static_cast<unsigned>(UEVENT_BUFFER_SIZE));
    return;
  }
  // Only the kernel (port id 0) reports hot-plug events; anything else is forged.
  if (mh.msg_namelen != sizeof src || src.nl_pid != 0) {
    EVENT_LOG(0, "hot-plug message from netlink port %u dropped", src.nl_pid);
    return;
  }
  // n is at most UEVENT_BUFFER_SIZE, so this byte is inside buf.
  buf[n] = '\0';
  event_handle_uevent(buf, static_cast<size_t>(n));
}

// Change events are only checked for over-current. A usb_device add or remove updates slots and
// the waiting list, and a usb_interface add is checked only while devices are waiting.
void event_handle_uevent(const char *buf, size_t n) {
  const UEVENT_TYPE ev{buf, n, action_of(buf, n)};
  if (ev.action == Action::Other) return;
  if (ev.action == Action::Change) {
    over_current(ev);
    return;
  }
  if (ev.is("SUBSYSTEM", "usb") && ev.is("DEVTYPE", "usb_device")) {
    USB_DEVICE_INFO_TYPE info{};
    if (!event_nl_get_usb_dev_info(ev, &info)) {
      EVENT_LOG(0, "Invalid usb device hotplug message");
      return;
    }
    if (ev.action == Action::Add) {
      usb_device_added(info);
    } else {
      usb_device_removed(info);
    }
  } else if (ev.action == Action::Add && ev.is("SUBSYSTEM", "usb") && ev.is("DEVTYPE", "usb_interface") &&
             !tEvent.tUsbDevices.empty()) {
    usb_interface_added(ev);
  }
  // Every add event, including one just handled above, is also checked as a possible device node
  // of a present slot.
  if (ev.action == Action::Add) device_node_added(ev);
}
