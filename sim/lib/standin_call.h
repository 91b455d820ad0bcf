// What the C++ stand-ins of the device's programs (ping, traceroute, axel, iperf) share: the log of
// their calls under the sandbox root, and their events to test_ctrl's queue.
#pragma once

#include <cstdint>
#include <cstdio>

// $APPCORE_ROOT/var/log/<name>.log opened to append, or NULL: no root set, or no such file to open.
FILE *standin_log_open(const char *name);
// One line in that log: the words of argv joined by blanks.
void standin_log_call(const char *name, int argc, char *const *argv);
// A MSG_CE_TEST_COMMON event of test `test` to test_ctrl (header byte 7): the u16 event, then
// `length` bytes of data. Dropped when no message can be had or sent.
void standin_report(uint8_t test, uint16_t event, const uint8_t *data, uint16_t length);
