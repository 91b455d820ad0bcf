// The event process (row 16): USB hot-plug, USB port power and the device driver's status records.
//
// Other processes register for a kind of USB device; the process recognises devices from the
// kernel's hot-plug events, powers the two USB ports with `portpins`, polls the ports while a
// wanted kind is missing, and tells each registrant when a device of its kind becomes usable or
// goes away. From "/dev/sdrv1" it turns status records into messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "main_ctrl/event/event_usb_table.h"

struct EVENT_CTX_TYPE;

// Main function of the row; runs for the life of the application.
void event_ctrl();
// Its start part: opens the device and the hot-plug socket, checks for an NFS root, replays the
// present USB devices. Start failures end the process.
void event_ctrl_init();

// The kernel's command line ("/proc/cmdline", its first line): with "root=/dev/nfs" in it both
// ports are kept powered (bNfsRoot and both port flags set).
void event_check_nfs_root();

// Receives the next message of the queue into the context (kept by the process main across
// messages), handles it and releases what is left of it.
void event_message_evaluation(EVENT_CTX_TYPE &ctx);
void event_recv_netlink_msg();
// One hot-plug message as the kernel sent it: n bytes, with a zero byte behind them.
void event_handle_uevent(const char *buf, size_t n);
void event_read_sdrv_stat();
void event_inject_hotplug_events(const char *directory);

// Port 0, 1, or 2 for both.
void event_power_usb_on(uint8_t port);
void event_power_usb_off(uint8_t port);
void event_next_polling_interval();

void send_msg_usb_detection(uint8_t cls, uint8_t inst, uint8_t event, uint32_t kind, uint8_t process);

// POSIX basic regular expression match of text.
bool event_regex_match(const char *pattern, const char *text);
// A number of 0 to 65535 in the base; false (logged) otherwise.
bool event_string_to_word(const char *text, int base, uint16_t *out);

// Every settle time and the off phase of single-port polling are divided by this value. It is 1 on
// the device; tests shorten the polling periods with it.
extern uint32_t event_time_divisor;
