// The lines of Debian's traceroute, read by the device's traceroute (sim/traceroute): the first line
// names the destination ("traceroute to far.example (198.51.100.2), 5 hops max, 60 byte packets"),
// each further line one hop (" 2  rtr (192.0.2.1)  0.431 ms  0.402 ms", " 3  * * *", with -n without
// the names in brackets). traceroute prints a probe's result as it comes and begins each line with
// its line end, so a hop's line is read while it grows. Any line of any content may come; what is
// neither is nothing.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t TRACEROUTE_TEXT_SIZE = 80;  // with the terminating zero
inline constexpr std::size_t TRACEROUTE_ADDR_TEXT_SIZE = 46;

struct TracerouteHop {
  uint16_t hop = 0;                     // the hop number (the probes' TTL)
  uint16_t answers = 0;                 // probes of the line that were answered
  uint16_t probes = 0;                  // probes of the line shown so far: answered or "*"
  bool has_address = false;
  uint8_t address[16] = {};             // network order; IPv4 in the first four bytes
  char text[TRACEROUTE_TEXT_SIZE] = {};  // the line after the hop number, cut to fit
  uint32_t rtt_us = 0;                  // the first answer's round trip
};

// The first line: the destination's address as text (for the family: AF_INET or AF_INET6) into
// addr (TRACEROUTE_ADDR_TEXT_SIZE bytes); false for any other line.
bool traceroute_parse_destination(const char *line, int family, char *addr);
// A hop line, complete or as far as traceroute has printed it; false for any other line.
bool traceroute_parse_hop(const char *line, int family, TracerouteHop *hop);
