// Failure and debug reporting.
//
// error_report formats a text and writes it to up to three outputs chosen by flag bits, then, by
// severity, returns, exits or aborts. Because any ended module process takes the whole application
// down, severities 2 to 4 are for conditions the system does not survive.
//
// Never pass outside text (configuration strings, program output, names) as the format: pass "%s".
#pragma once

#include <cstdint>

// Flag bits.
inline constexpr uint16_t ERR_SYSLOG = 1;      // system log (LOG_ERR; LOG_INFO for debug_report)
inline constexpr uint16_t ERR_DEBUG_MSG = 2;   // MSG_DEBUG_INFO to trace_ctrl while online debug is on
inline constexpr uint16_t ERR_STDERR = 4;      // standard error

// Severities.
inline constexpr uint8_t SEV_PRINT = 0;        // print and return
inline constexpr uint8_t SEV_ERRNO = 1;        // append the errno text and return
inline constexpr uint8_t SEV_EXIT = 2;         // print and exit(1)
inline constexpr uint8_t SEV_ERRNO_EXIT = 3;   // append the errno text and exit(1)
inline constexpr uint8_t SEV_ABORT = 4;        // append the errno text and abort

inline constexpr unsigned ERROR_REPORT_BUFSIZE = 4096;

// Online debugging: while set, flag bit 1 sends texts to trace_ctrl. Nothing sets it in this system.
extern uint8_t boOnlineDebugInfo;
void set_online_debug_info(uint8_t on);

// Leaves standard error out of the texts that return (severities 0 and 1; those that end the
// process still go there). For programs that run the code under test thousands of times a second
// and read none of its texts (the fuzz targets): the write costs more than most calls it reports.
void set_error_report_quiet(bool on);

// Reporting stands below the message layer, which registers the sender of those texts
// (init_messages); until then flag bit 1 sends nothing.
using DEBUG_INFO_SENDER_FN = void (*)(const char *text);
void set_debug_info_sender(DEBUG_INFO_SENDER_FN sender);

int error_report(uint16_t flags, uint8_t severity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int debug_report(uint16_t flags, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Describes a wait status through debug_report (not used by the processes).
void report_wait_status(int status);

// ANSI pieces of the log-line template: colour, TAG, line, function ":", "\r", cursor column, text, reset.
#define LOG_RED "\033[0;31m"
#define LOG_CYAN "\033[0;36m"
#define LOG_BLACK_BG "\033[0;40m"
#define LOG_RESET "\033[0m"
#define LOG_COL(n) "\r\033[" #n "C"
