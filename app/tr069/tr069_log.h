// Log lines of the TR-069 process: red, source line, function name, text from column 50.
#pragma once

#include "base/error_report.h"

#define TR069_LOG(fmt, ...)                                                                                        \
  error_report(7, 0, LOG_RED "TR069 %4u %s:" LOG_COL(50) fmt LOG_RESET, static_cast<unsigned>(__LINE__), __func__, \
               ##__VA_ARGS__)
