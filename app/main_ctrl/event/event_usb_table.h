// The USB devices the event process knows: one row per device model with the kind it serves, how
// long it needs to settle after power-on, and how its usable device node is recognised in the
// kernel's hot-plug events.
#pragma once

#include <cstdint>

inline constexpr unsigned USB_DEVICE_TABLE_ROWS = 26;
inline constexpr unsigned USB_NOF_KINDS = 16;
inline constexpr uint32_t USB_KIND_HUB = 5;

struct USB_DEVICE_TABLE_TYPE {
  uint16_t wVendorId;
  uint16_t wProductId;
  uint8_t bInterfaceClass;    // 0: none (the row is found by vendor and product id)
  uint8_t bAnyId;             // 1: the row matches any vendor and product id (by interface class only)
  uint32_t dwSettleTimeMs;
  uint32_t dwKind;
  uint8_t bTurnFlag;          // its removal hands the polling turn to its port
  char acSubsystem[16];
  char acKey[16];
  char acPattern[19];         // POSIX basic regular expression
};

extern const USB_DEVICE_TABLE_TYPE a1tUsbDeviceTable[USB_DEVICE_TABLE_ROWS];

// The first row with the vendor and product id, or -1.
int usb_table_row_of_ids(uint16_t vendor, uint16_t product);

// Kinds 10 and 14 are taken from any port and do not keep a port powered.
bool usb_kind_needs_port_power(uint32_t kind);
