// An flock with a bound: for the locks a process must not wait for without end (the root's lock at
// a start, the journal of the network changes), whose holder may be stopped or hung.
#pragma once

// Takes the exclusive flock of fd within bound_ms: 0, ETIMEDOUT when another holds it that long,
// or the error of flock. The wait is flock's own, so that the lock is taken as soon as its holder
// lets it go; a tick of SIGALRM to the calling thread every LOCK_WITHIN_TICK_MS (or sooner for a
// shorter bound) ends it to look at the bound. Whatever the caller's SIGALRM disposition and mask,
// the tick reaches the wait and nothing else: the disposition and mask are its own for the time of
// the wait and given back after it; no timer of the caller is touched.
int flock_within(int fd, int bound_ms);

inline constexpr int LOCK_WITHIN_TICK_MS = 200;
