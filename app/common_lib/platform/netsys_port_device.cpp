// The network seam on the device: the network is the device's own.
#include "common_lib/platform/netsys_port.h"

const char *netsys_port_refusal() { return nullptr; }

bool netsys_port_write_served(const char *, const char *, int *) { return false; }
