// A VoIP profile and a VoIP line as the option file tests and the VoIP service tests use them:
// registrar 198.51.100.5 over UDP on 5060, account 0301234567, line 192.0.2.20 with name server
// 192.0.2.53 (the case of tests/service/golden/pjsip_ipv4_registrar.conf).
#pragma once

#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "common_lib/configuration/source/profile_records.h"
#include "common_lib/net/ip_records.h"

namespace siptest {

inline void put_v4(void *at, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {d, c, b, a};  // last octet first
  memcpy(at, v, 4);
}

inline void put_text(uint8_t *at, const char *text) { memcpy(at, text, strlen(text)); }

inline VOIP_PROFILE_TYPE base_profile() {
  VOIP_PROFILE_TYPE p{};
  put_text(&p.abBlock0[1], "0301234567");
  put_text(&p.abBlock0[51], "secret");
  put_be16(&p.abBlock0[142], 5004);
  put_be16(&p.abBlock0[144], 5020);
  p.abBlock0[146] = 1;
  for (int k = 0; k < 16; ++k) p.abBlock0[157 + 2 * k] = 3;  // no codec line
  p.abBlock0[156] = 1, p.abBlock0[157] = 1;                   // PCMA on
  p.abBlock0[158] = 0, p.abBlock0[159] = 4;                   // PCMU on
  p.abBlock0[160] = 8, p.abBlock0[161] = 0;                   // G722 off
  p.abBlock1[0] = 1;
  p.abBlock1[1] = 0;
  put_v4(&p.abBlock1[2], 198, 51, 100, 5);
  p.abBlock3[0] = 1;
  put_text(p.abBlock4, "appcore");
  put_be16(&p.abBlock7[0], 5060);
  put_be16(&p.abBlock7[2], 5060);
  p.abBlock10[0] = 1;
  put_be16(&p.abBlock10[1], 3600);
  p.abBlock10[3] = 1;
  p.abBlock11[0] = 1;
  return p;
}

inline VL_IP_INFO_TYPE base_line() {
  VL_IP_INFO_TYPE l{};
  put_v4(&l.tIpAddr, 192, 0, 2, 20);
  put_v4(&l.a1tDns[0], 192, 0, 2, 53);
  l.bIpVersion = 0;
  return l;
}

// 2001:db8::<last>
inline IPV6_ADDR_NUMB_TYPE v6(uint8_t last) {
  IPV6_ADDR_NUMB_TYPE a{};
  uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
  b[15] = last;
  memcpy(&a, b, 16);
  return a;
}

// The IP profile's QoS block: RTP by DSCP 46, SIP by the TOS byte 0x60.
inline const uint8_t kQos[12] = {1, 0, 46, 0, 0, 0x60, 0, 0, 0, 0, 0, 0};

}  // namespace siptest
