// Which hardware variant the library runs on. The variant is fixed when the program is built.
#pragma once

#include <cstdint>

bool is_zelvo_880_cpu();
bool is_zelvo_r8();

// Device-tree identity bytes ("/proc/device-tree/morva,device_id" and ".../morva,device_version"),
// read once and kept. Return 1 with the byte, or 0 when the file cannot be read.
int get_device_id(uint8_t *out);
int get_device_version(uint8_t *out);
// The byte of such a file's text: "0x" and hex digits (the low byte of a longer number). 1 with the
// byte, or 0 when the text does not start so.
int device_identity_hex_byte(const char *text, uint8_t *out);
