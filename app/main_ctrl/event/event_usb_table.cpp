/*
 * A fixed table of device rows, each with a kind, a settle time and the hot-plug match strings,
 * together with two lookups on it. Several rows share a kind; for example, rows 20 to 22 all serve
 * kind 11. Row 14 alone sets bTurnFlag and has the longest settle time, 20000 ms. Row 25 has no
 * settle time and empty match strings.
 */
#include "main_ctrl/event/event_usb_table.h"

// clang-format off
const USB_DEVICE_TABLE_TYPE a1tUsbDeviceTable[USB_DEVICE_TABLE_ROWS] = {
  /*  0 */ {0x0bda, 0x8178, 0, 0,  2000,  4, 0, "usb",    "PRODUCT",   "bda/8178/200"},
  /*  1 */ {0x7392, 0x7811, 0, 0,  2000,  4, 0, "usb",    "PRODUCT",   "7392/7811/200"},
  /*  2 */ {0x0bda, 0xa811, 0, 0,  2000,  4, 0, "usb",    "PRODUCT",   "bda/a811/200"},
  /*  3 */ {0x0bda, 0xb812, 0, 0,  2000,  4, 0, "usb",    "PRODUCT",   "bda/b812/210"},
  /*  4 */ {0x7392, 0xb822, 0, 0,  2000,  4, 0, "usb",    "PRODUCT",   "7392/b822/210"},
  /*  5 */ {0x7392, 0xa833, 0, 0,  2000,  4, 0, "usb",    "PRODUCT",   "7392/a833/0"},
  /*  6 */ {0x0bda, 0x1a2b, 0, 0,  2000,  4, 0, "block",  "DEVNAME",   "sda$"},
  /*  7 */ {0x0b95, 0x772a, 0, 0,  2000,  3, 0, "net",    "INTERFACE", "usb0"},
  /*  8 */ {0x0b95, 0x772b, 0, 0,  2000,  3, 0, "net",    "INTERFACE", "usb0"},
  /*  9 */ {0x0b95, 0x1790, 0, 0,  2000,  3, 0, "net",    "INTERFACE", "usb0"},
  /* 10 */ {0x2001, 0x4a00, 0, 0,  2000,  3, 0, "net",    "INTERFACE", "usb0"},
  /* 11 */ {0x10c4, 0x88ff, 0, 0,  2000,  2, 0, "tty",    "DEVNAME",   "ttyUSB0"},
  /* 12 */ {0x10c4, 0x80c8, 0, 0,  2000,  2, 0, "tty",    "DEVNAME",   "ttyUSB0"},
  /* 13 */ {0x10c4, 0x86bf, 0, 0,  2000,  1, 0, "tty",    "DEVNAME",   "ttyUSB0"},
  /* 14 */ {0x12d1, 0x14fe, 0, 0, 20000,  6, 1, "usb",    "INTERFACE", "8/6/80"},
  /* 15 */ {0x12d1, 0x1506, 0, 0,  2000,  6, 0, "usb",    "INTERFACE", "255/2/22"},
  /* 16 */ {0x04d8, 0xf5a0, 0, 0,  2000,  7, 0, "hidraw", "DEVNAME",   "hidraw0"},
  /* 17 */ {0x0451, 0x16a4, 0, 0,  2000,  8, 0, "tty",    "DEVNAME",   "ttyACM[0-9]*"},
  /* 18 */ {0x0000, 0x0000, 8, 1, 10000,  9, 0, "block",  "DEVNAME",   "sda$"},
  /* 19 */ {0x273e, 0x0004, 0, 0,  2000, 10, 0, "usb",    "INTERFACE", "255/0/0"},
  /* 20 */ {0x1eab, 0x1303, 0, 0,  5000, 11, 0, "hidraw", "DEVNAME",   "hidraw0"},
  /* 21 */ {0x0483, 0x5750, 0, 0,  5000, 11, 0, "hidraw", "DEVNAME",   "hidraw0"},
  /* 22 */ {0x0581, 0x0115, 0, 0,  5000, 11, 0, "hidraw", "DEVNAME",   "hidraw0"},
  /* 23 */ {0x3923, 0x709b, 0, 0,  2000, 12, 0, "usb",    "INTERFACE", "255/0/0"},
  /* 24 */ {0x1fc9, 0x0094, 0, 0,  2000, 14, 0, "tty",    "DEVNAME",   "ttyACM[0-9]*"},
  /* 25 */ {0x0451, 0x2036, 0, 0,     0,  5, 0, "",       "",          ""},
};
// clang-format on

int usb_table_row_of_ids(uint16_t vendor, uint16_t product) {
  // Rows are scanned in order, so the first match wins when ids repeat.
  for (unsigned i = 0; i < USB_DEVICE_TABLE_ROWS; ++i) {
    const USB_DEVICE_TABLE_TYPE &r = a1tUsbDeviceTable[i];
    // Rows with bAnyId set are skipped, so row 18 is never returned here, even for vendor and
    // product 0.
    if (r.bAnyId == 0 && r.wVendorId == vendor && r.wProductId == product) return static_cast<int>(i);
  }
  return -1;
}

// Every kind except 10 and 14 needs port power; in the table those two are served only by rows 19
// and 24.
bool usb_kind_needs_port_power(uint32_t kind) { return kind != 10 && kind != 14; }
