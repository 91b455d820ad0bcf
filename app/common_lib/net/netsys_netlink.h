// The kernel's answers to the network seam's questions, over netlink (libnl-route-3): the
// implementation of NETSYS_OPS_TYPE's reads on the device and on a host alike.
#pragma once

#include "common_lib/net/netsys.h"

int netsys_netlink_link(const char *name, NETSYS_LINK_TYPE *out);
int netsys_netlink_addrs(const char *name, int family, NETSYS_ADDR_TYPE *out, unsigned max);
