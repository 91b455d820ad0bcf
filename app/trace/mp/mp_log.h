// Log lines of mp_ctrl.
#pragma once

#include "base/error_report.h"

#define MP_LOG(fmt, ...) \
  error_report(7, 0, LOG_RED "MP %4d %s:" LOG_COL(60) fmt LOG_RESET, __LINE__, __func__, ##__VA_ARGS__)
