/*
 * Keeps an IPv6 instance's address and name-server lists (adt_ddllist lists) and reports each
 * change to the menu through trace_ctrl, to dns_ctrl as server or host records, and into the line
 * record. It also picks a source address for a destination and converts records into the menu's
 * byte order before sending. The list walks move the list's own cursor, so a walk must not be
 * nested in another walk of the same list.
 */
#include "common_lib/net/ipv6_func.h"

#include <cstring>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"

#define IP_FUNC_LOG(fmt, ...) error_report(7, 0, LOG_RED "IP_FUNC %d %s(): " fmt LOG_RESET, __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr uint8_t DNS_FAMILY_IPV6 = 1;
// dns_ctrl's host entries are registered as ip_ctrl's, whichever IP layer found the address.
constexpr uint8_t HOST_ENTRY_SOURCE = IPC_IP_CTRL;

// Event codes of the records that send_dns_record hands to send_cc_dns or send_cc_host.
enum CC_DNS_EVENT_TYPE : uint8_t { DNS_EV_ADD_SERVER = 0, DNS_EV_REMOVE_SERVER = 1, DNS_EV_ADD_HOST = 2, DNS_EV_REMOVE_HOST = 3 };

bool same_addr(const IPV6_ADDR_NUMB_TYPE &a, const IPV6_ADDR_NUMB_TYPE &b) {
  return memcmp(a.abAddr, b.abAddr, sizeof a.abAddr) == 0;
}

uint16_t group(const IPV6_ADDR_NUMB_TYPE &a, unsigned i) { return get_be16(&a.abAddr[2 * i]); }

// Swaps the two bytes inside each of the eight groups, e.g. 20 01 0d b8 becomes 01 20 b8 0d. This
// is the menu's "groups swapped" order.
void swap_groups(uint8_t *addr16) {
  for (unsigned i = 0; i < 16; i += 2) {
    const uint8_t t = addr16[i];
    addr16[i] = addr16[i + 1];
    addr16[i + 1] = t;
  }
}

// Rewrites a big-endian value in place in little-endian order, e.g. 300 stored as 00 00 01 2C
// becomes 2C 01 00 00.
void reverse32(be32 *v) { put_le32(v->b, v->get()); }

// {family 1, address}: the record of a name server or host entry for dns_ctrl.
void send_dns_record(uint8_t event, uint8_t source, const IPV6_ADDR_NUMB_TYPE &addr, bool host) {
  // Byte 0 is the family; bytes 1..16 hold the address; the rest stays zero.
  uint8_t rec[CC_DNS_COMMON_UNION_SIZE] = {DNS_FAMILY_IPV6};
  memcpy(&rec[1], addr.abAddr, sizeof addr.abAddr);
  if (host) {
    send_cc_host(event, source, rec);
  } else {
    send_cc_dns(event, source, rec);
  }
}

// Reports an address record (events 1, 2) or a bare address (events 3, 4) to the menu.
void report_to_menu(uint8_t event, const void *data, unsigned length, uint8_t vl) {
  // Zero-padded to the menu's 98-byte record. Callers pass 33 or 16 bytes.
  uint8_t rec[MC_COMMON_IP_RECORD_SIZE] = {};
  memcpy(rec, data, length);
  ip_send_msg_common_ip(event, IPC_TRACE_CTRL, rec, vl);
}

// The cursor to the first element; -2 without a list (an empty list is no list here).
int32_t first(ADT_DDLLIST_TYPE **pp) {
  return *pp != nullptr ? adt_ddllist_first(pp) : ADT_DDLLIST_LISTSTATE_NOLIST;
}

// The list's value at its cursor, typed.
template <typename T>
T *value(ADT_DDLLIST_TYPE **pp) {
  return static_cast<T *>(adt_ddllist_value(pp));
}

// Appends a copy; the list is made first when there is none. False (logged) when memory ran out:
// the list is as it was.
bool append(ADT_DDLLIST_TYPE **pp, const void *v, uint32_t size, const char *what) {
  // On a failed creation the pointer is set back to null, so the next call tries again.
  if (*pp == nullptr && adt_ddllist_new(pp) != ADT_DDLLIST_OK) {
    *pp = nullptr;
    IP_FUNC_LOG("no memory for the %s list", what);
    return false;
  }
  if (adt_ddllist_push(pp, v, size) != ADT_DDLLIST_OK) {
    IP_FUNC_LOG("no memory for an entry of the %s list, not taken", what);
    // If the push failed on a list that was just made, the list is freed again, so the pointer
    // goes back to null.
    if (adt_ddllist_length(pp) == 0) adt_ddllist_free(pp);
    return false;
  }
  return true;
}

// Deletes the element at the cursor; the list goes with its last element.
void delete_at_cursor(ADT_DDLLIST_TYPE **pp) {
  adt_ddllist_delete(pp);
  // Freeing the list sets the pointer to null. After this, callers call first() again or return;
  // they do not step to the next element.
  if (adt_ddllist_length(pp) == 0) adt_ddllist_free(pp);
}

// Only the first link-scope record in list order is copied. The line keeps its old link-local
// address when there is none.
void copy_first_link_local(IPV6_INST_LISTS_TYPE *ptInst, VL_IP_INFO_TYPE *ptLine) {
  for (int32_t r = first(&ptInst->ptAddrList); r == 0; r = adt_ddllist_next(&ptInst->ptAddrList)) {
    const auto *a = value<IPV6_ADDR_INFO_TYPE>(&ptInst->ptAddrList);
    if (a->bScope == IPV6_SCOPE_LINK) {
      ptLine->tLinkLocal = a->tAddr;
      return;
    }
  }
}

// 2000::/3 and fc00::/7 count as global, fe80::/10 as link, and everything else as host. For
// example, fd12:: gives 0xFD12 & 0xFE00 = 0xFC00, so it is global.
uint8_t destination_scope(const IPV6_ADDR_NUMB_TYPE &d) {
  const uint16_t g = group(d, 0);
  if ((g & 0xE000) == 0x2000 || (g & 0xFE00) == 0xFC00) return IPV6_SCOPE_GLOBAL;
  if ((g & 0xFFC0) == 0xFE80) return IPV6_SCOPE_LINK;
  return IPV6_SCOPE_HOST;
}

}  // namespace

// Counts leading equal bits group by group, stopping in the first group that is not fully equal.
// 2001:: against 2003:: gives 14. A group counts only up to the address's last set bit, so a group
// 0x2000 against 0x2000 gives 3, and a zero group ends the count.
unsigned ipv6_common_prefix_count(const IPV6_ADDR_NUMB_TYPE *ptAddr, const IPV6_ADDR_NUMB_TYPE *ptDest) {
  unsigned total = 0;
  for (unsigned i = 0; i < 8; ++i) {
    uint16_t ga = group(*ptAddr, i);
    uint16_t gd = group(*ptDest, i);
    if (ga == 0 || ((ga ^ gd) & 0x8000) != 0) break;
    unsigned n = 0;
    do {
      ga = static_cast<uint16_t>(ga << 1);
      gd = static_cast<uint16_t>(gd << 1);
      ++n;
    } while (ga != 0 && ((ga ^ gd) & 0x8000) == 0);
    total += n;
    if (n < 16) break;
  }
  return total;
}

IPV6_ADDR_NUMB_TYPE find_ipv6_src_addr(const IPV6_ADDR_INFO_TYPE a1tAddr[VL_IP_NOF_IPV6_ADDR],
                                       const IPV6_ADDR_NUMB_TYPE *ptLinkLocal, const IPV6_ADDR_NUMB_TYPE *ptDest) {
  // The four records are followed by the link-local address as a fifth slot with link scope.
  constexpr unsigned SLOTS = VL_IP_NOF_IPV6_ADDR + 1;
  IPV6_ADDR_INFO_TYPE slot[SLOTS] = {};
  for (unsigned k = 0; k < VL_IP_NOF_IPV6_ADDR; ++k) slot[k] = a1tAddr[k];
  slot[VL_IP_NOF_IPV6_ADDR].tAddr = *ptLinkLocal;
  slot[VL_IP_NOF_IPV6_ADDR].bScope = IPV6_SCOPE_LINK;

  if (!ipv6_address_is_valid(ptDest)) {
    IP_FUNC_LOG("Unusable destination");
    return tNoIpV6AddrNumb;
  }
  const uint8_t sd = destination_scope(*ptDest);
  unsigned best = 0;
  // If a differing scope matches the destination's better, it wins; on equal scopes the longer
  // common prefix wins, and ties keep the earlier slot. For destination 2001:db8::1 (scope 14), a
  // global slot replaces a link-local best because 2 < 14. For destination fe80::1, a link slot
  // replaces a global best.
  for (unsigned k = 1; k < SLOTS; ++k) {
    if (!ipv6_address_is_valid(&slot[best].tAddr)) {
      ++best;  // the next slot becomes best without being compared
      continue;
    }
    if (!ipv6_address_is_valid(&slot[k].tAddr)) continue;
    // Only the current best is checked against the destination; a match returns at once.
    if (same_addr(slot[best].tAddr, *ptDest)) return slot[best].tAddr;
    const uint8_t sb = slot[best].bScope;
    const uint8_t sk = slot[k].bScope;
    if (sb < sk) {
      if (sb < sd) best = k;
    } else if (sk < sb) {
      if (!(sk < sd)) best = k;
    } else if (ipv6_common_prefix_count(&slot[k].tAddr, ptDest) > ipv6_common_prefix_count(&slot[best].tAddr, ptDest)) {
      best = k;
    }
  }
  // If every slot is unset, this is the last slot's unset address.
  return slot[best].tAddr;
}

// Returns a pointer to the stored record and leaves the list's cursor on it; returns null when
// there is no global record.
IPV6_ADDR_INFO_TYPE *get_first_ipv6_global(IPV6_INST_LISTS_TYPE *ptInst) {
  for (int32_t r = first(&ptInst->ptAddrList); r == 0; r = adt_ddllist_next(&ptInst->ptAddrList)) {
    auto *a = value<IPV6_ADDR_INFO_TYPE>(&ptInst->ptAddrList);
    if (a->bScope == IPV6_SCOPE_GLOBAL) return a;
  }
  return nullptr;
}

// Up to four global records are copied in list order; the remaining slots stay zero.
void get_ipv6_global(IPV6_INST_LISTS_TYPE *ptInst, IPV6_ADDR_INFO_TYPE a1tOut[VL_IP_NOF_IPV6_ADDR]) {
  memset(a1tOut, 0, sizeof(IPV6_ADDR_INFO_TYPE) * VL_IP_NOF_IPV6_ADDR);
  unsigned n = 0;
  for (int32_t r = first(&ptInst->ptAddrList); r == 0 && n < VL_IP_NOF_IPV6_ADDR;
       r = adt_ddllist_next(&ptInst->ptAddrList)) {
    const auto *a = value<IPV6_ADDR_INFO_TYPE>(&ptInst->ptAddrList);
    if (a->bScope == IPV6_SCOPE_GLOBAL) a1tOut[n++] = *a;
  }
}

// Only slot 0 is filled, with the first link-scope record.
void get_ipv6_link(IPV6_INST_LISTS_TYPE *ptInst, IPV6_ADDR_INFO_TYPE a1tOut[VL_IP_NOF_IPV6_ADDR]) {
  memset(a1tOut, 0, sizeof(IPV6_ADDR_INFO_TYPE) * VL_IP_NOF_IPV6_ADDR);
  for (int32_t r = first(&ptInst->ptAddrList); r == 0; r = adt_ddllist_next(&ptInst->ptAddrList)) {
    const auto *a = value<IPV6_ADDR_INFO_TYPE>(&ptInst->ptAddrList);
    if (a->bScope == IPV6_SCOPE_LINK) {
      a1tOut[0] = *a;
      return;
    }
  }
}

// Returns 1 only for a newly added record. A record with the same address and scope is overwritten
// silently and returns 0, as does a failed append.
int add_ipv6_addr_type(const IPV6_ADDR_INFO_TYPE *ptRec, IPV6_INST_LISTS_TYPE *ptInst, uint8_t vl,
                       VL_IP_INFO_TYPE *ptLine) {
  for (int32_t r = first(&ptInst->ptAddrList); r == 0; r = adt_ddllist_next(&ptInst->ptAddrList)) {
    auto *a = value<IPV6_ADDR_INFO_TYPE>(&ptInst->ptAddrList);
    if (same_addr(a->tAddr, ptRec->tAddr) && a->bScope == ptRec->bScope) {
      *a = *ptRec;
      return 0;
    }
  }
  if (!append(&ptInst->ptAddrList, ptRec, sizeof *ptRec, "address")) return 0;
  report_to_menu(MC_IP_EV_ADDR_ADDED, ptRec, sizeof *ptRec, vl);
  if (vl_has_host_entry(vl)) send_dns_record(DNS_EV_ADD_HOST, HOST_ENTRY_SOURCE, ptRec->tAddr, true);
  copy_first_link_local(ptInst, ptLine);
  return 1;
}

// Matches by address alone, whatever the scope. The reports carry the caller's record, not the
// stored one. An unknown address does nothing.
void del_ipv6_addr_type(const IPV6_ADDR_INFO_TYPE *ptRec, IPV6_INST_LISTS_TYPE *ptInst, uint8_t vl) {
  for (int32_t r = first(&ptInst->ptAddrList); r == 0; r = adt_ddllist_next(&ptInst->ptAddrList)) {
    if (!same_addr(value<IPV6_ADDR_INFO_TYPE>(&ptInst->ptAddrList)->tAddr, ptRec->tAddr)) continue;
    delete_at_cursor(&ptInst->ptAddrList);
    report_to_menu(MC_IP_EV_ADDR_REMOVED, ptRec, sizeof *ptRec, vl);
    if (vl_has_host_entry(vl)) send_dns_record(DNS_EV_REMOVE_HOST, HOST_ENTRY_SOURCE, ptRec->tAddr, true);
    return;
  }
}

// A server already in the list is ignored and not reported. A new one is appended, reported to
// dns_ctrl under own and to the menu, and then copied into the line.
void ipv6_add_dns(IPV6_INST_LISTS_TYPE *ptInst, const IPV6_ADDR_NUMB_TYPE *ptAddr, uint8_t vl, uint8_t own,
                  VL_IP_INFO_TYPE *ptLine) {
  for (int32_t r = first(&ptInst->ptDnsList); r == 0; r = adt_ddllist_next(&ptInst->ptDnsList)) {
    if (same_addr(value<IPV6_DNS_ENTRY_TYPE>(&ptInst->ptDnsList)->tAddr, *ptAddr)) return;
  }
  const IPV6_DNS_ENTRY_TYPE entry{0, *ptAddr};
  if (!append(&ptInst->ptDnsList, &entry, sizeof entry, "name server")) return;
  send_dns_record(DNS_EV_ADD_SERVER, own, *ptAddr, false);
  report_to_menu(MC_IP_EV_DNS_ADDED, ptAddr, sizeof *ptAddr, vl);
  // Each of the first three entries not yet copied goes to the line slot at its list position.
  // With [A copied, B new], B lands in a1tIpv6Dns[1]. A fourth server stays only in the list.
  unsigned pos = 0;
  for (int32_t r = first(&ptInst->ptDnsList); r == 0 && pos < VL_IP_NOF_IPV6_DNS;
       r = adt_ddllist_next(&ptInst->ptDnsList), ++pos) {
    auto *e = value<IPV6_DNS_ENTRY_TYPE>(&ptInst->ptDnsList);
    if (e->boCopiedToLine != 0) continue;
    ptLine->a1tIpv6Dns[pos] = e->tAddr;
    e->boCopiedToLine = 1;
  }
}

void delete_all_ipv6_dns_addresses(IPV6_INST_LISTS_TYPE *ptInst, uint8_t own, uint8_t vl) {
  // Each pass takes the head again because the deletion moves the cursor. The line's a1tIpv6Dns
  // slots are left as they are.
  while (first(&ptInst->ptDnsList) == 0) {
    // The address is copied out first, because the entry is freed after the reports.
    const IPV6_ADDR_NUMB_TYPE addr = value<IPV6_DNS_ENTRY_TYPE>(&ptInst->ptDnsList)->tAddr;
    send_dns_record(DNS_EV_REMOVE_SERVER, own, addr, false);
    report_to_menu(MC_IP_EV_DNS_REMOVED, &addr, sizeof addr, vl);
    delete_at_cursor(&ptInst->ptDnsList);
  }
}

// Converts the record in place: the address groups are swapped and the three 32-bit fields are
// made little-endian. The other bytes are left unchanged.
void ipv6_addr_info_to_menu(IPV6_ADDR_INFO_TYPE *ptRec) {
  swap_groups(ptRec->tAddr.abAddr);
  reverse32(&ptRec->dwPreferred);
  reverse32(&ptRec->dwValid);
  reverse32(&ptRec->dwTimeStamp);
}

namespace {

// The header names the virtual line vl; body byte 0 is the event and the record starts at body
// byte 1 (99 = 1 + 98).
LX_MSG_TYPE *menu_msg(uint16_t type, uint16_t body, uint8_t event, uint8_t vl) {
  LX_MSG_TYPE *m = create_msg(type, body);
  if (m == nullptr) return nullptr;
  m->tCtrl.bMsgTypeId = VIRTUAL_LINE_ID;
  m->tCtrl.bInstId = vl;
  m->abBody[0] = event;
  return m;
}

int32_t send_and_release(uint8_t dest, LX_MSG_TYPE *m) {
  const int32_t r = __snd_msg(dest, &m, 1);
  // The message is released here only when the send returns a negative value.
  if (r < 0) release_msg(&m);
  return r;
}

}  // namespace

// Returns 0 when no message could be made. Events 0, 5 and 6 go out as given. Events from 8 upward
// are logged but sent anyway.
int32_t ip_send_msg_common_ip(uint8_t event, uint8_t dest, const uint8_t *record98, uint8_t vl) {
  LX_MSG_TYPE *m = menu_msg(MSG_MC_COMMON_IP, MC_COMMON_IP_BODY, event, vl);
  if (m == nullptr) return 0;
  uint8_t *rec = &m->abBody[1];
  memcpy(rec, record98, MC_COMMON_IP_RECORD_SIZE);
  switch (event) {
    case MC_IP_EV_ADDR_ADDED:
    case MC_IP_EV_ADDR_REMOVED: {
      IPV6_ADDR_INFO_TYPE a;
      memcpy(&a, rec, sizeof a);
      ipv6_addr_info_to_menu(&a);
      memcpy(rec, &a, sizeof a);
      break;
    }
    case MC_IP_EV_DNS_ADDED:
    case MC_IP_EV_DNS_REMOVED:
      swap_groups(rec);
      break;
    case MC_IP_EV_AFTR:
      // Only the address at record offset 82 is swapped; the name bytes stay as they are.
      swap_groups(rec + offsetof(MC_COMMON_IP_AFTR_TYPE, tAddr));
      break;
    default:
      if (event >= MC_IP_NOF_EVENTS) {
        error_report(7, 0, LOG_RED "IP_FUNC %s: ignore MSG_MC_COMMON_IP event %d" LOG_RESET, "ip_send_msg_common_ip",
                     event);
      }
      break;
  }
  return send_and_release(dest, m);
}

int32_t ip_send_msg_common_map_e(uint8_t event, uint8_t dest, const MC_COMMON_MAP_E_TYPE *ptRec, uint8_t vl) {
  LX_MSG_TYPE *m = menu_msg(MSG_MC_COMMON_MAP_E, MC_COMMON_MAP_E_BODY, event, vl);
  if (m == nullptr) return 0;
  // The record is converted in a copy, so the caller's record is left in system order.
  MC_COMMON_MAP_E_TYPE r = *ptRec;
  swap_groups(r.tRulePrefix.abAddr);
  swap_groups(r.tBrAddr.abAddr);
  memcpy(&m->abBody[1], &r, sizeof r);
  return send_and_release(dest, m);
}
