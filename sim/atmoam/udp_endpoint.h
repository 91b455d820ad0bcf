// "ADDR:PORT" of an IPv4 UDP endpoint of the ATM line stand-ins.
#pragma once

#include <netinet/in.h>

namespace atmoam {

bool parse_endpoint(const char *text, sockaddr_in *out);

}  // namespace atmoam
