// The PPP program's reports read as tables: the packet lines of its log, the PPPoE discovery lines,
// the authentication acknowledge with the line rates and the line id, the access concentrator's
// name. Pure functions of the text; the PPP instances act on what they return.
#pragma once

#include <cstddef>
#include <cstdint>

// MSG_CE_PPP_COMMON (176) from the PPP program and its ctrl process; header byte 9 = VL id.
inline constexpr uint16_t CE_PPP_COMMON_BODY = 204;
enum CE_PPP_COMMON_EVENT_TYPE : uint8_t {
  CE_PPP_EV_PACKET = 0,     // text from byte 16: "sent [..." or "rcvd [..."
  CE_PPP_EV_DISCOVERY = 1,  // text from byte 16: a PPPoE discovery line
  CE_PPP_EV_OTHER = 2,      // nothing read
  CE_PPP_EV_CONNECTION = 3, // the connection record from byte 16
  CE_PPP_EV_STARTED = 4,    // bytes 16..17 pid, u16 big-endian (the ctrl process)
  CE_PPP_EV_ENDED = 5,      // bytes 18..21 the wait status, u32 big-endian (the ctrl process)
};

// MSG_MC_COMMON_PPP (20) to trace_ctrl; header byte 4 = 1, byte 5 = VL id.
inline constexpr uint16_t MC_COMMON_PPP_BODY = 204;
enum MC_COMMON_PPP_EVENT_TYPE : uint8_t {
  MC_PPP_EV_PACKET = 0,
  MC_PPP_EV_CONNECTION = 1,
  MC_PPP_EV_IP_UP = 2,
  MC_PPP_EV_IP_DOWN = 3,
  MC_PPP_EV_END = 4,
  MC_PPP_EV_TUNNEL_SERVER = 5,
};

// MSG_MC_VL_TR069_IND (61) and MSG_MC_COMMON_VL (19) to trace_ctrl about the provisioning dial:
// the status, the result, the access concentrator's type, the internet-access result.
inline constexpr uint16_t PPP_MC_VL_TR069_IND_BODY = 282;
enum PPP_TR069_EVENT_TYPE : uint8_t {
  PPP_TR069_EV_STATUS = 0,
  PPP_TR069_EV_RESULT = 1,
  PPP_TR069_EV_BRAS = 2,
  PPP_TR069_EV_INTERNET_ACCESS = 6,
};
inline constexpr uint16_t PPP_MC_COMMON_VL_BODY = 43;
inline constexpr uint8_t PPP_MC_VL_EV_DIAL_RESULT = 1;

// Kind codes of event 0 beside the packet tags (10..41).
enum PPP_KIND_TYPE : uint8_t {
  PPP_KIND_OTHER = 5,
  PPP_KIND_PADI = 6,
  PPP_KIND_PADO = 7,
  PPP_KIND_PADR = 8,
  PPP_KIND_PADS = 9,
  PPP_KIND_LCP_PROT_REJ = 17,
  PPP_KIND_PAP_AUTH_ACK = 22,
  PPP_KIND_CHAP_SUCCESS = 26,
};

inline constexpr size_t PPP_LINE_ID_SIZE = 50;  // 49 characters and the zero byte
inline constexpr int32_t PPP_RATE_NOT_REPORTED = -1;

// A packet line: its kind code (the first tag found, in code order) and direction (0 "sent [",
// else 1); false for a line without a known tag.
bool ppp_packet_kind(const char *line, uint8_t *kind, uint8_t *direction);

// A PPPoE discovery line.
struct PPP_DISCOVERY_TYPE {
  bool boReport;        // trace report with kind and direction
  uint8_t bKind;
  uint8_t bDirection;
  int8_t cPadiPending;  // 1 set, 0 cleared, -1 unchanged
  bool boPadoTimeout;
  bool boPadsTimeout;
};
// False for a line that means nothing here.
bool ppp_discovery_line(const char *line, PPP_DISCOVERY_TYPE *out);

// What an authentication acknowledge carries. Rates: -1 when not reported (also for 0 and for a
// number an i32 does not hold); the line id at most 49 characters.
struct PPP_AUTHACK_TYPE {
  int32_t iUp;
  int32_t iDown;
  char acLineId[PPP_LINE_ID_SIZE];
  char acHashedLineId[PPP_LINE_ID_SIZE];
};
// Reads the first 150 characters of the text: "SRU=n#" and "SRD=n#", else "UI-SBR:down,up;" with
// "UI-LINEID:...;". Returns 1 when one form matched whole (out set from it), else 0 with the rates
// and line-id fields of the parts that failed reset (the others keep their value).
int parse_ppp_authack_info(const char *text, PPP_AUTHACK_TYPE *io);

// The access concentrator's type from the first six characters of its name: "AAA" + kind letter +
// two digits gives 2 (A, R, X), 0 (J), 5 (L), 6 (T) or 1 (U); anything else 4.
uint8_t parse_ppp_bras_type(const char *name);

// The result pppd's exit status maps to (after a normal exit): 16 and 19 become 19 (22 with the
// provisioning account) when no IP layer was up and the log shows a refused authentication; 1
// becomes 20/21 (23/24 with the provisioning account) after a PADO/PADS timeout; 18 becomes 20/21.
struct PPP_EXIT_FACTS_TYPE {
  bool boIpWasUp;
  bool boAuthRefusedInLog;
  bool boProvisioningAccount;
  bool boPadoTimeout;
  bool boPadsTimeout;
};
uint8_t ppp_map_exit_result(uint8_t code, const PPP_EXIT_FACTS_TYPE &f);

// MSG_MC_COMMON_VL event 1's two bytes for a pppd result: 22..24 (refused or no answer with the
// provisioning account) and 0, 5 give 1, 0; 19..21 give 0, 0; any other 0, 1.
void ppp_dial_result_bytes(uint8_t result, uint8_t out[2]);
