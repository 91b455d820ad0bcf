// Elapsed-time helpers of the updater.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

// result = later - earlier; earlier is normalised in place. 1 when later lies before earlier.
int time_diff_timeval(struct timeval *result, const struct timeval *later, struct timeval *earlier);
int time_diff_timespec(struct timespec *result, const struct timespec *later, struct timespec *earlier);
int64_t time_timeval_to_ms(const struct timeval *t);
int64_t time_timespec_to_ms(const struct timespec *t);
// Milliseconds since start (a CLOCK_MONOTONIC reading), -1 when the clock cannot be read.
int64_t time_elapsed_ms(const struct timespec *start);
// The same on the wall clock (a gettimeofday reading).
int64_t time_elapsed_ms_timeval(const struct timeval *start);
void time_ms_to_timeval(int64_t ms, struct timeval *out);
void time_ms_to_timespec(int64_t ms, struct timespec *out);
