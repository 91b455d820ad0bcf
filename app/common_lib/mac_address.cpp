/*
 * Formats MAC addresses as text and makes random ones from a fixed four-byte prefix and two
 * generated bytes.
 */
#include "common_lib/mac_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_lib/outside_program.h"

void mac_address_text(const uint8_t mac[6], char out[MAC_TEXT_SIZE]) {
  snprintf(out, MAC_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void mac_address_random(uint8_t mac[6], char *entropy, size_t size) {
  const char *const cat[] = {"cat", "/proc/sys/kernel//random/entropy_avail", nullptr};
  if (outside_program_first_line(cat, entropy, size) != 0 && size > 0) entropy[0] = '\0';
  unsigned seed = 0;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A short read falls back to the process id as seed; if the device cannot be opened, the seed
    // stays 0.
    if (read(fd, &seed, sizeof seed) != static_cast<ssize_t>(sizeof seed)) seed = static_cast<unsigned>(getpid());
    close(fd);
  }
  srand(seed);
  memcpy(mac, RANDOM_MAC_PREFIX, sizeof RANDOM_MAC_PREFIX);
  // rand() % 254 keeps each byte in 0 to 253.
  mac[4] = static_cast<uint8_t>(rand() % RANDOM_MAC_MODULUS);
  mac[5] = static_cast<uint8_t>(rand() % RANDOM_MAC_MODULUS);
}
