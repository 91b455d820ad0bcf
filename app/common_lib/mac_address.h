// MAC addresses as the system writes them and the random addresses of devices that take one.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t MAC_TEXT_SIZE = 18;  // "%02X:%02X:%02X:%02X:%02X:%02X" and its NUL

void mac_address_text(const uint8_t mac[6], char out[MAC_TEXT_SIZE]);

// The fixed bytes in front of a random address: a locally administered unicast prefix.
inline constexpr uint8_t RANDOM_MAC_PREFIX[4] = {0x02, 0x4D, 0x56, 0xE0};
inline constexpr int RANDOM_MAC_MODULUS = 254;
// A random address: the prefix and two bytes of the standard generator (rand() % 254 each), seeded
// with four bytes of "/dev/urandom" after the device's look at the entropy pool ("cat
// /proc/sys/kernel//random/entropy_avail"), whose first line goes to entropy (size bytes; "" when
// the look failed).
void mac_address_random(uint8_t mac[6], char *entropy, size_t size);
