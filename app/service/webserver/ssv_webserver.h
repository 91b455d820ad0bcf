// The web server's login: the configured user and password as the Digest password file takes them.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char *SSV_WEB_REALM = "ZelvoWebAccess";

struct SSV_WEB_LOGIN_TYPE {
  char acUser[51];
  char acPassword[42];
};

// The login of the web server item (user at 2..51, password at 52..92, each up to its first NUL);
// false when it cannot be a Digest login: no user, no password, ':' or control characters in the
// user name.
bool ssv_webserver_login(const uint8_t item[93], SSV_WEB_LOGIN_TYPE *out);
