/*
 * Answers the seam's questions about links and addresses from the kernel over a route netlink
 * socket that each call opens and frees. netsys_netlink_link fetches one link by name and copies
 * its index, flags, MTU and a six-byte hardware address; netsys_netlink_addrs first resolves the
 * name through it, then walks the namespace's whole address cache and keeps the entries of that
 * index and family. Failures are -1 with errno: ENODEV for an unknown name, EIO for a socket that
 * cannot be made or any other netlink error.
 */
#include "common_lib/net/netsys_netlink.h"

#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// One route socket per question: the questions are rare, and no descriptor is held between them
// (a forked control process inherits nothing).
class RouteSocket {
 public:
  // When the connect fails the socket is freed and the pointer set to null, so a null get() is the
  // one failure sign the callers test.
  RouteSocket() : sock_(nl_socket_alloc()) {
    if (sock_ != nullptr && nl_connect(sock_, NETLINK_ROUTE) < 0) {
      nl_socket_free(sock_);
      sock_ = nullptr;
    }
  }
  ~RouteSocket() {
    if (sock_ != nullptr) nl_socket_free(sock_);
  }
  // Copying is deleted so that each socket is freed exactly once, by the destructor.
  RouteSocket(const RouteSocket &) = delete;
  RouteSocket &operator=(const RouteSocket &) = delete;
  nl_sock *get() const { return sock_; }

 private:
  nl_sock *sock_;
};

int fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

int netsys_netlink_link(const char *name, NETSYS_LINK_TYPE *out) {
  RouteSocket sock;
  if (sock.get() == nullptr) return fail(EIO);
  rtnl_link *link = nullptr;
  const int r = rtnl_link_get_kernel(sock.get(), 0, name, &link);
  // libnl returns negative codes; only "object not found" and "no device" become ENODEV, every
  // other failure EIO.
  if (r < 0 || link == nullptr) return fail(r == -NLE_OBJ_NOTFOUND || r == -NLE_NODEV ? ENODEV : EIO);
  *out = NETSYS_LINK_TYPE{};
  out->iIndex = rtnl_link_get_ifindex(link);
  out->dwFlags = rtnl_link_get_flags(link);
  out->dwMtu = rtnl_link_get_mtu(link);
  nl_addr *mac = rtnl_link_get_addr(link);
  // Only an address of exactly six bytes is copied; a link with none or another length keeps
  // bMacLen 0 from the zeroed struct.
  if (mac != nullptr && nl_addr_get_len(mac) == sizeof out->abMac) {
    memcpy(out->abMac, nl_addr_get_binary_addr(mac), sizeof out->abMac);
    out->bMacLen = sizeof out->abMac;
  }
  // Drops the reference that rtnl_link_get_kernel handed over.
  rtnl_link_put(link);
  return 0;
}

int netsys_netlink_addrs(const char *name, int family, NETSYS_ADDR_TYPE *out, unsigned max) {
  NETSYS_LINK_TYPE link{};
  // Looking the link up first gives ENODEV for an unknown name and the index the cache entries are
  // matched against.
  if (netsys_netlink_link(name, &link) != 0) return -1;
  RouteSocket sock;
  if (sock.get() == nullptr) return fail(EIO);
  nl_cache *cache = nullptr;
  // The cache holds the addresses of every link in the namespace, so the loop below filters by
  // index and family.
  if (rtnl_addr_alloc_cache(sock.get(), &cache) < 0) return fail(EIO);
  int count = 0;
  for (nl_object *o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
    auto *a = reinterpret_cast<rtnl_addr *>(o);
    const int f = rtnl_addr_get_family(a);
    if (rtnl_addr_get_ifindex(a) != link.iIndex || (f != AF_INET && f != AF_INET6)) continue;
    if (family != AF_UNSPEC && f != family) continue;
    nl_addr *local = rtnl_addr_get_local(a);
    const unsigned len = local != nullptr ? nl_addr_get_len(local) : 0;
    // An entry with no local address, or one of the wrong length, is skipped and not counted.
    if (len != (f == AF_INET ? 4u : 16u)) continue;
    // Counting goes on past max so the result tells how many matched: with max 2 and three
    // addresses, two are stored and 3 is returned.
    if (static_cast<unsigned>(count) < max) {
      NETSYS_ADDR_TYPE &d = out[count];
      d = NETSYS_ADDR_TYPE{};
      d.bFamily = static_cast<uint8_t>(f);
      d.bPrefixLen = static_cast<uint8_t>(rtnl_addr_get_prefixlen(a));
      memcpy(d.abAddr, nl_addr_get_binary_addr(local), len);
    }
    ++count;
  }
  nl_cache_free(cache);
  return count;
}
