// The Inform that opens every session, and the device's identity in the data model.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t TR069_MD5_SIZE = 33;  // 32 lowercase hex digits and the zero
inline constexpr std::size_t TR069_CURRENT_TIME_SIZE = 64;
inline constexpr std::size_t TR069_CONN_REQ_PATH_SIZE = 37;  // "/" and an MD5 digest
inline constexpr std::size_t TR069_URL_SIZE = 257;

// The MD5 digest of the bytes as 32 lowercase hex digits, newly allocated (free() it); NULL when
// the digest cannot be made.
char *str2md5(const char *pcBytes, std::size_t length);

// The Inform's cwmp:ID: the digest of "InformID:<seconds now>". 0, or -1 (pcOut "").
int makeInformId(char *pcOut);
// The current time moved by the menu's time offset, as "%Y-%m-%dT%H:%M:%S". 0.
int makeCurrentTime(char *pcOut);
// The connection-request URL "http://host:port/<digest>" and its path; the digest covers a fixed
// word, the OUI, the product class and the serial number. 0, or -1 when the URL does not fit.
int makeConnectionRequestURL(const char *pcOui, const char *pcProductClass, const char *pcSerial, const char *pcHost,
                             uint32_t dwPort, char *pcUrl, std::size_t urlSize, char *pcPath);

// Writes the device's identity from the configuration copy, its addresses for the session, the
// connection-request URL (a1cConnReqPath too) and the ACS URL into the model. The device's IPv6
// source address towards the ACS is the one the process put in a1cCpeIpv6. 0.
int updateDeviceDependedData(xmlDocPtr model);

// The Inform of the session (events by boConnReqSession, the parameter list from the model, a
// new cwmp:ID kept in a1cInformId). On a failure the fault document (9002 or 9003) with the same
// ID; *piFault as the response builders set it.
char *xmlInformRequest(xmlDocPtr model, int *piFault);
