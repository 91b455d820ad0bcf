// The URIs and the call-start body of an outgoing VoIP call: request URI (To), From URI and the
// alternative identity's URI from the destination, the own address and the VoIP profile's
// registrar, proxy, identities and transport; and the own identity the menu shows (record 77).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t VOIP_CALL_START_BODY = 287;  // event 47
inline constexpr std::size_t VOIP_TO_SIZE = 50, VOIP_FROM_SIZE = 80, VOIP_TEXT_SIZE = 50;
inline constexpr uint16_t VOIP_REC_CALL_OUT = 77;
inline constexpr uint16_t VOIP_REC_CALL_OUT_SIZE = 101;

// Kinds of an address.
enum VOIP_ADDR_KIND_TYPE : uint8_t { VOIP_ADDR_IPV4 = 0, VOIP_ADDR_IPV6 = 1, VOIP_ADDR_NAME = 2 };

// A registrar or proxy of the profile, its addresses already as texts.
struct VOIP_SERVER_TYPE {
  uint8_t boEnabled;
  uint8_t bKind;  // VOIP_ADDR_KIND_TYPE; another value is logged and gives no address
  const char *pcIpv4, *pcIpv6, *pcName;
};

struct VOIP_CALL_OUT_INPUT_TYPE {
  const char *pcDest;           // the destination entry
  const char *pcLocal;          // the own address as text
  uint8_t bLocalKind;           // VOIP_ADDR_IPV6 when the destination is an IPv6 address
  uint8_t boLineAddressMode;    // registrar and proxy are the own line address
  const char *pcLineAddress;    // in that mode: the line's address as text
  uint8_t boLineAddressIpv6;
  VOIP_SERVER_TYPE tRegistrar, tProxy;
  const char *pcDomain, *pcUser, *pcIdentity;
  uint8_t boNumber;
  const char *pcNumberBase, *pcNumberSuffix;
  uint8_t boNumberMark;
  uint8_t boAltIdentity;
  const char *pcAltIdentity;
  uint8_t bCallOption;
  uint8_t bTransport;           // 1 TCP, 3 TLS, else plain
};

struct VOIP_CALL_OUT_URIS_TYPE {
  char acTo[VOIP_TO_SIZE];
  char acFrom[VOIP_FROM_SIZE];
  char acAlt[VOIP_TEXT_SIZE];
  char acFromHost[VOIP_TEXT_SIZE];  // the own address as a URI host (without registrar)
};

// Builds the three URIs; texts are cut to their fields, always NUL-terminated.
void voip_call_out_uris(const VOIP_CALL_OUT_INPUT_TYPE &in, VOIP_CALL_OUT_URIS_TYPE *out);
// The body of event 47 for call 0.
void voip_call_out_start_body(const VOIP_CALL_OUT_INPUT_TYPE &in, const VOIP_CALL_OUT_URIS_TYPE &u,
                              uint8_t body[VOIP_CALL_START_BODY]);
// Record 77: the own identity by preference, its flag, and the destination.
void voip_call_out_record(const VOIP_CALL_OUT_INPUT_TYPE &in, const VOIP_CALL_OUT_URIS_TYPE &u,
                          uint8_t rec[VOIP_REC_CALL_OUT_SIZE]);
