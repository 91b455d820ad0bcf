// The IPv6 lists when a node cannot be allocated: the list stays as it was (length, order, no list
// left behind for one that was to be made), nothing is reported, and the next entry goes in as
// usual. The binary is linked with calloc wrapped (--wrap=calloc): the wrapper fails the n-th call
// from the moment a test arms it, which reaches the list library's own allocations.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/net/ipv6_func.h"
#include "support/sandbox.h"

extern "C" void *__real_calloc(size_t n, size_t size);

namespace {
int g_fail_in = 0;  // 0: off; n: the n-th calloc from now fails
}

extern "C" void *__wrap_calloc(size_t n, size_t size) {
  if (g_fail_in > 0 && --g_fail_in == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_calloc(n, size);
}

namespace {

IPV6_ADDR_INFO_TYPE rec(const char *text, uint8_t scope) {
  IPV6_ADDR_INFO_TYPE r{};
  ipv6_addr_str_to_numb(&r.tAddr, text);
  r.bUsable = 1;
  r.bScope = scope;
  return r;
}

class Ipv6ListsNoMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    OwnProcessId = IPC_IP_CTRL;
    init_messages();
    create_rcv_msg_queue(IPC_TRACE_CTRL);
    create_rcv_msg_queue(IPC_DNS_CTRL);
  }
  void TearDown() override {
    g_fail_in = 0;
    delete_all_ipv6_dns_addresses(&lists, IPC_IP_CTRL, 23);
    while (lists.ptAddrList != nullptr) {
      adt_ddllist_first(&lists.ptAddrList);
      const IPV6_ADDR_INFO_TYPE r = *static_cast<IPV6_ADDR_INFO_TYPE *>(adt_ddllist_value(&lists.ptAddrList));
      del_ipv6_addr_type(&r, &lists, 23);
    }
    remove_rcv_msg_queue(IPC_TRACE_CTRL);
    remove_rcv_msg_queue(IPC_DNS_CTRL);
    deinit_messages();
  }
  // The messages waiting in a queue, as "type/event" words.
  std::string drain(uint8_t queue) {
    std::string s;
    LX_MSG_TYPE *m = nullptr;
    while (rcv_msg_extended(queue, &m, nullptr, 0) == 0) {
      s += std::to_string(msg_type(m)) + "/" + std::to_string(m->abBody[0]) + " ";
      release_msg(&m);
    }
    return s;
  }
  // The list's addresses in order, in their full text form.
  std::string addresses() {
    std::string s;
    if (lists.ptAddrList == nullptr) return "(no list)";
    for (int32_t r = adt_ddllist_first(&lists.ptAddrList); r == 0; r = adt_ddllist_next(&lists.ptAddrList)) {
      char t[IPV6_ADDR_STR_SIZE];
      ipv6_addr_numb_to_str(t, &static_cast<IPV6_ADDR_INFO_TYPE *>(adt_ddllist_value(&lists.ptAddrList))->tAddr);
      s += std::string(t) + " ";
    }
    return s;
  }

  testsupport::TempRoot root;
  IPV6_INST_LISTS_TYPE lists{};
  VL_IP_INFO_TYPE line{};
};

TEST_F(Ipv6ListsNoMemory, AddressListStaysAsItWas) {
  const IPV6_ADDR_INFO_TYPE a = rec("2001:db8::1", IPV6_SCOPE_GLOBAL), b = rec("fe80::2", IPV6_SCOPE_LINK),
                            c = rec("2001:db8::3", IPV6_SCOPE_GLOBAL);
  // No list can be made for the first address.
  g_fail_in = 1;
  EXPECT_EQ(add_ipv6_addr_type(&a, &lists, 23, &line), 0);
  EXPECT_EQ(lists.ptAddrList, nullptr);
  EXPECT_EQ(drain(IPC_TRACE_CTRL) + drain(IPC_DNS_CTRL), "");

  EXPECT_EQ(add_ipv6_addr_type(&a, &lists, 23, &line), 1);
  EXPECT_EQ(drain(IPC_TRACE_CTRL), "48/1 ");
  EXPECT_EQ(drain(IPC_DNS_CTRL), "145/2 ");
  // The node (first allocation) or its copy of the record (second) cannot be had: nothing changes,
  // the line record keeps no link-local address of a node that is not there.
  for (int which : {1, 2}) {
    g_fail_in = which;
    EXPECT_EQ(add_ipv6_addr_type(&b, &lists, 23, &line), 0) << which;
    EXPECT_EQ(addresses(), "2001:0db8:0000:0000:0000:0000:0000:0001 ") << which;
    EXPECT_FALSE(ipv6_address_is_valid(&line.tLinkLocal)) << which;
    EXPECT_EQ(drain(IPC_TRACE_CTRL) + drain(IPC_DNS_CTRL), "") << which;
  }
  // The same address again is taken as new once memory is there, and the list goes on in order.
  g_fail_in = 0;
  EXPECT_EQ(add_ipv6_addr_type(&b, &lists, 23, &line), 1);
  EXPECT_EQ(add_ipv6_addr_type(&c, &lists, 23, &line), 1);
  EXPECT_EQ(addresses(), "2001:0db8:0000:0000:0000:0000:0000:0001 fe80:0000:0000:0000:0000:0000:0000:0002 "
            "2001:0db8:0000:0000:0000:0000:0000:0003 ");
  EXPECT_EQ(adt_ddllist_length(&lists.ptAddrList), 3);
  EXPECT_EQ(drain(IPC_TRACE_CTRL), "48/1 48/1 ");
  IPV6_ADDR_INFO_TYPE out[VL_IP_NOF_IPV6_ADDR];
  get_ipv6_link(&lists, out);
  EXPECT_EQ(memcmp(line.tLinkLocal.abAddr, b.tAddr.abAddr, 16), 0);
}

TEST_F(Ipv6ListsNoMemory, NameServerListStaysAsItWas) {
  IPV6_ADDR_NUMB_TYPE s1{}, s2{};
  ipv6_addr_str_to_numb(&s1, "2001:db8::53");
  ipv6_addr_str_to_numb(&s2, "2001:db8::54");
  g_fail_in = 1;
  ipv6_add_dns(&lists, &s1, 23, IPC_IP_CTRL, &line);
  EXPECT_EQ(lists.ptDnsList, nullptr);
  EXPECT_FALSE(ipv6_address_is_valid(&line.a1tIpv6Dns[0]));

  ipv6_add_dns(&lists, &s1, 23, IPC_IP_CTRL, &line);
  g_fail_in = 2;
  ipv6_add_dns(&lists, &s2, 23, IPC_IP_CTRL, &line);
  EXPECT_EQ(adt_ddllist_length(&lists.ptDnsList), 1);
  EXPECT_FALSE(ipv6_address_is_valid(&line.a1tIpv6Dns[1]));
  EXPECT_EQ(drain(IPC_DNS_CTRL), "145/0 ");
  EXPECT_EQ(drain(IPC_TRACE_CTRL), "48/3 ");
  // Later the server is taken into the second slot as usual.
  g_fail_in = 0;
  ipv6_add_dns(&lists, &s2, 23, IPC_IP_CTRL, &line);
  EXPECT_EQ(memcmp(line.a1tIpv6Dns[1].abAddr, s2.abAddr, 16), 0);
  EXPECT_EQ(drain(IPC_DNS_CTRL), "145/0 ");
}

}  // namespace
