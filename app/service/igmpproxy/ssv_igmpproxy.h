// The IGMP proxy sub-service (slot 26): mcproxy for the lines the router (slot 5), the management
// (slot 10) and the internal router management (slot 28) have brought up.
#pragma once

#include <string>

// The proxy's configuration: quick-leave line when given, the fixed header, the one instance from
// the upstream to the downstreams (each already quoted and led by a blank), the fixed trailer.
std::string ssv_igmpproxy_conf(bool quickleave, const std::string &upstream, const std::string &downstreams);
// True once after the proxy ended at one of its guards while users remained (its users' flags
// stay set): the next user then starts it again.
bool ssv_igmpproxy_take_given_up();
