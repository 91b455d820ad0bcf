// The chain message the harnesses of line modules bring their lines up with: MSG_CC_COMMON event
// `event` for VL `vl` from `sender`, carrying the line record when one is given (the lower layer's
// interface names, gateway, ...), as the module below a line sends it.
#pragma once

#include <cstdint>
#include <cstring>

#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"
#include "kerdosem/source/messages.h"

inline LX_MSG_TYPE *fuzz_chain_msg(uint8_t vl, uint8_t event, uint8_t sender, const VL_IP_INFO_TYPE *line) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1 + CC_COMMON_UNION_SIZE);
  m->tCtrl.bVlId = vl;
  m->tCtrl.bSvcId = 1;
  m->tCtrl.eSender = sender;
  m->abBody[0] = event;
  if (line != nullptr) memcpy(&m->abBody[1], line, sizeof *line);
  return m;
}
