// The service message builders, for sv_ctrl and for the processes and control processes that
// report to its services.
#include "service/include/sv_msgs.h"

#include <cstring>

namespace {

int32_t send_ce_service(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_SERVICE_COMMON, CE_SERVICE_COMMON_BODY);
  if (m == nullptr) return 0;
  if (ctrl != nullptr) m->tCtrl = *ctrl;
  m->abBody[0] = event;
  if (u != nullptr) memcpy(&m->abBody[1], u, CE_SERVICE_COMMON_UNION_SIZE);
  const int32_t r = __snd_msg(dest, &m, 1);
  if (r < 0) release_msg(&m);
  return r;
}

}  // namespace

int32_t send_ce_service_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl) {
  return send_ce_service(event, dest, ctrl, nullptr);
}

int32_t send_ce_service_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return send_ce_service(event, dest, ctrl, u);
}
