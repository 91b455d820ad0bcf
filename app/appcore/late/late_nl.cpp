// libnl-3 and libnl-route-3, loaded by the module that first calls them (late_load.h). The route
// library brings the core one; every function is looked up in the route library, which finds the
// core library's functions too.
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <cstdarg>

#include "appcore/late/late_load.h"

namespace {
// Both libraries are reached through one handle, so late_symbol opens only one soname, and a
// process that calls none of these functions opens neither.
LATE_LIBRARY g_nl{LATE_SONAME_NL_ROUTE};
}  // namespace

nl_sock *nl_socket_alloc() { return LATE_FN(g_nl, nl_socket_alloc)(); }
void nl_socket_free(nl_sock *sk) { LATE_FN(g_nl, nl_socket_free)(sk); }
int nl_connect(nl_sock *sk, int protocol) { return LATE_FN(g_nl, nl_connect)(sk, protocol); }
void nl_socket_disable_seq_check(nl_sock *sk) { LATE_FN(g_nl, nl_socket_disable_seq_check)(sk); }
int nl_socket_modify_cb(nl_sock *sk, enum nl_cb_type type, enum nl_cb_kind kind, nl_recvmsg_msg_cb_t func, void *arg) {
  return LATE_FN(g_nl, nl_socket_modify_cb)(sk, type, kind, func, arg);
}
// The groups up to the closing 0, each joined as the library joins them, in order; the first that
// fails ends it with the library's answer. No group at all is the library's own answer too.
int nl_socket_add_memberships(nl_sock *sk, int group, ...) {
  // The lookup comes before the check for an empty list, so even that case reaches the library's
  // own function.
  const auto fn = LATE_FN(g_nl, nl_socket_add_memberships);
  // A leading 0 becomes one call with group 0, so the caller gets whatever the library answers for
  // an empty list, not a 0 of this wrapper's own.
  if (group == 0) return fn(sk, 0, 0);
  va_list ap;
  va_start(ap, group);
  int r = 0;
  // A va_list cannot be handed on to a function with variable arguments, so each group is passed
  // as a list of one closed by 0. For example, groups 5, 7 and the closing 0 make the calls fn(sk,
  // 5, 0) and then fn(sk, 7, 0), and the loop stops at the 0.
  while (group != 0) {
    r = fn(sk, group, 0);
    // A negative answer stops the loop and is returned as it is; the groups joined before it stay
    // joined, since nothing is undone here.
    if (r < 0) break;
    group = va_arg(ap, int);
  }
  va_end(ap);
  // r is the answer of the last call made; the loop ran at least once, because group was not 0
  // when it was entered.
  return r;
}
int nl_recvmsgs_default(nl_sock *sk) { return LATE_FN(g_nl, nl_recvmsgs_default)(sk); }
int nl_socket_get_fd(const nl_sock *sk) { return LATE_FN(g_nl, nl_socket_get_fd)(sk); }
int nl_socket_set_nonblocking(const nl_sock *sk) { return LATE_FN(g_nl, nl_socket_set_nonblocking)(sk); }
nlmsghdr *nlmsg_hdr(nl_msg *msg) { return LATE_FN(g_nl, nlmsg_hdr)(msg); }

// The objects these return still belong to their cache: they stay valid only until nl_cache_free
// releases the cache.
nl_object *nl_cache_get_first(nl_cache *cache) { return LATE_FN(g_nl, nl_cache_get_first)(cache); }
nl_object *nl_cache_get_next(nl_object *object) { return LATE_FN(g_nl, nl_cache_get_next)(object); }
void nl_cache_free(nl_cache *cache) { LATE_FN(g_nl, nl_cache_free)(cache); }
void *nl_addr_get_binary_addr(const nl_addr *addr) { return LATE_FN(g_nl, nl_addr_get_binary_addr)(addr); }
unsigned int nl_addr_get_len(const nl_addr *addr) { return LATE_FN(g_nl, nl_addr_get_len)(addr); }

int rtnl_addr_alloc_cache(nl_sock *sk, nl_cache **result) { return LATE_FN(g_nl, rtnl_addr_alloc_cache)(sk, result); }
nl_addr *rtnl_addr_get_local(rtnl_addr *addr) { return LATE_FN(g_nl, rtnl_addr_get_local)(addr); }
int rtnl_addr_get_family(rtnl_addr *addr) { return LATE_FN(g_nl, rtnl_addr_get_family)(addr); }
int rtnl_addr_get_ifindex(rtnl_addr *addr) { return LATE_FN(g_nl, rtnl_addr_get_ifindex)(addr); }
int rtnl_addr_get_prefixlen(rtnl_addr *addr) { return LATE_FN(g_nl, rtnl_addr_get_prefixlen)(addr); }

// The link handed back through result belongs to the caller, who releases it with rtnl_link_put,
// which goes through the same handle.
int rtnl_link_get_kernel(nl_sock *sk, int ifindex, const char *name, rtnl_link **result) {
  return LATE_FN(g_nl, rtnl_link_get_kernel)(sk, ifindex, name, result);
}
void rtnl_link_put(rtnl_link *link) { LATE_FN(g_nl, rtnl_link_put)(link); }
nl_addr *rtnl_link_get_addr(rtnl_link *link) { return LATE_FN(g_nl, rtnl_link_get_addr)(link); }
int rtnl_link_get_ifindex(rtnl_link *link) { return LATE_FN(g_nl, rtnl_link_get_ifindex)(link); }
unsigned int rtnl_link_get_flags(rtnl_link *link) { return LATE_FN(g_nl, rtnl_link_get_flags)(link); }
unsigned int rtnl_link_get_mtu(rtnl_link *link) { return LATE_FN(g_nl, rtnl_link_get_mtu)(link); }

// The routes (the gateway discovery's IPv6 default gateway).
int rtnl_route_alloc_cache(nl_sock *sk, int family, int flags, nl_cache **result) {
  return LATE_FN(g_nl, rtnl_route_alloc_cache)(sk, family, flags, result);
}
nl_addr *rtnl_route_get_dst(rtnl_route *route) { return LATE_FN(g_nl, rtnl_route_get_dst)(route); }
uint32_t rtnl_route_get_table(rtnl_route *route) { return LATE_FN(g_nl, rtnl_route_get_table)(route); }
int rtnl_route_get_nnexthops(rtnl_route *route) { return LATE_FN(g_nl, rtnl_route_get_nnexthops)(route); }
// n is passed on unchecked; keeping it between 0 and rtnl_route_get_nnexthops minus one is the
// caller's task.
rtnl_nexthop *rtnl_route_nexthop_n(rtnl_route *route, int n) { return LATE_FN(g_nl, rtnl_route_nexthop_n)(route, n); }
nl_addr *rtnl_route_nh_get_gateway(rtnl_nexthop *nh) { return LATE_FN(g_nl, rtnl_route_nh_get_gateway)(nh); }
int rtnl_route_nh_get_ifindex(rtnl_nexthop *nh) { return LATE_FN(g_nl, rtnl_route_nh_get_ifindex)(nh); }
unsigned int nl_addr_get_prefixlen(const nl_addr *addr) { return LATE_FN(g_nl, nl_addr_get_prefixlen)(addr); }
