// Log lines of the controllers that carry their own tag: the colour, the tag with the source line
// and the function, the cursor moved to the tag's column, the text and the colour reset, written
// with flags 7 (system log, debug message, standard error) and severity 0.
#pragma once

#include <cstdarg>

#include "base/error_report.h"

// prefix_format holds the colour, the tag with "%4d" (line) and "%s" or "%-25s" (function), and the
// cursor column, for example LOG_RED "HW_XDSL %4d %s:" LOG_COL(45).
void hw_tag_log(const char *prefix_format, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void hw_tag_vlog(const char *prefix_format, int line, const char *function, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));

// The usual prefix: the tag in red, the text at column 45.
#define HW_RED_TAG(tag) LOG_RED tag " %4d %s:" LOG_COL(45)
