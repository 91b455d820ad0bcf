// The step trace: where the time of a chain of messages and program starts goes, for measurements.
//
// With APPCORE_STEP_TRACE=FILE in the environment (unset on the device), every message sent between
// the processes of the application and every outside program started appends one line to FILE,
// from every process, in the order they happen:
//   <microseconds of CLOCK_MONOTONIC> <pid> MSG <sender> <receiver> <message name> <event byte> <class>/<instance>
//   <microseconds of CLOCK_MONOTONIC> <pid> RUN <command line>
// Without the variable nothing is written and nothing is looked up but the variable, once.
#pragma once

#include <cstdint>

// True when a trace file is named.
bool step_trace_on();
// Appends one line (the time and pid are put in front; the text is cut at 480 bytes). One write per
// line, so that lines of several processes do not mix.
void step_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
