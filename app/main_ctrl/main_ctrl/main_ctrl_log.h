// Log lines of main_ctrl: an MC line carries the tag, the source line number, the function name and
// the text at column 50; a plain line is the text alone. Both with flags 7 and severity 0.
#pragma once

#include "base/error_report.h"

#define MC_LOG(line, fn, fmt, ...) \
  error_report(7, 0, LOG_RED "MC %4u %s:" LOG_COL(50) fmt LOG_RESET, static_cast<unsigned>(line), fn, ##__VA_ARGS__)
#define MC_PLAIN(fmt, ...) error_report(7, 0, fmt, ##__VA_ARGS__)
