// What the VoIP call fuzz targets share: test_ctrl started afresh on a configuration whose access
// profile uses VoIP profile `voip_profile` calling "2000" as user "alice" through a registrar by name,
// with a MOS threshold and a line provisioned by TR-069 (the test's own flag picks whether it waits).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "test/media/source/test_voip_call.h"
#include "test/media/source/test_voip_call_out_uri.h"
#include "test/media/source/test_voip_call_stats.h"
#include "test/media/source/test_voip_multicall.h"
#include "test/media/source/test_voip_profile.h"

inline void fuzz_voip_text(uint8_t *to, const char *t) { memcpy(to, t, strlen(t)); }

// A VoIP profile's field, writable (the fuzz target owns the configuration).
inline uint8_t *fuzz_voip_field(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f) {
  return const_cast<uint8_t *>(voip_profile_field(p, f));
}

// The configuration of an outgoing call on `profile`; the caller adds what its test needs more and
// then updates the access mode flags.
inline ALL_CONF_TYPE &fuzz_voip_call_conf(uint8_t profile, uint8_t voip_profile) {
  ALL_CONF_TYPE &c = fuzz_test_ctrl_conf(profile, 3);
  auto *ip = reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]);
  ip[VOIP_IP_PROFILE_INDEX_AT] = voip_profile;
  ip[VOIP_IP_QOS_AT] = 1;
  fuzz_voip_text(c.a1tVoipDestination[0], "2000");
  const VOIP_PROFILE_TYPE &p = c.a1tVoipProfile[voip_profile];
  fuzz_voip_text(fuzz_voip_field(p, voip_field::USER), "alice");
  uint8_t *registrar = fuzz_voip_field(p, voip_field::REGISTRAR);
  registrar[VOIP_SERVER_USED_AT] = 1;
  registrar[VOIP_SERVER_KIND_AT] = 2;
  fuzz_voip_text(registrar + VOIP_SERVER_NAME_AT, "registrar.test");
  *fuzz_voip_field(p, voip_field::MOS_THRESHOLD) = 35;
  *fuzz_voip_field(p, voip_field::TR069) = 1;
  return c;
}

// The length of the VoIP call record `id` after its id byte, 0 for an id that is none of them.
inline uint16_t fuzz_voip_record_size(uint8_t id) {
  switch (id) {
    case VOIP_REC_PROGRESS: return VOIP_REC_PROGRESS_SIZE;
    case VOIP_REC_CONNECTED: return VOIP_REC_CONNECTED_SIZE;
    case VOIP_REC_RTP_STATS: return VOIP_REC_RTP_STATS_SIZE;
    case VOIP_REC_MOS: return VOIP_REC_MOS_SIZE;
    case VOIP_REC_RTCP_STATS: return VOIP_REC_RTCP_STATS_SIZE;
    case VOIP_REC_OVERVIEW:
    case VOIP_REC_OVERVIEW_OVERALL: return VOIP_REC_OVERVIEW_SIZE;
    case VOIP_REC_QOS: return VOIP_REC_QOS_SIZE;
    case VOIP_REC_DTMF: return VOIP_REC_DTMF_SIZE;
    case VOIP_REC_CALL_OUT: return VOIP_REC_CALL_OUT_SIZE;
    case VOIP_REC_CALL_COUNTS: return VOIP_REC_CALL_COUNTS_SIZE;
    case VOIP_REC_CALL_STATE: return VOIP_REC_CALL_STATE_SIZE;
    default: return 0;
  }
}

// A record to the menu of a VoIP record id has the length of its kind.
inline void fuzz_voip_check_size(const LX_MSG_TYPE *m) {
  const uint16_t want = fuzz_voip_record_size(m->abBody[0]);
  if (want != 0 && msg_body_length(m) != want + 1) abort();
}
