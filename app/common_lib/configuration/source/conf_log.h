// Log lines of the configuration code.
#pragma once

#include <cstdint>

#include "base/error_report.h"

namespace conf {

// Every holder of the configuration chain meets the same items, so lines about the content of a
// list come from pl_ctrl alone: one line per fault, not one per process.
bool reports(uint8_t own);

// error_report with flags 7 and severity 0, in pl_ctrl only.
void conf_log(uint8_t own, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The same line in every process.
void conf_log_always(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace conf
