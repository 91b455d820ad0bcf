// The compiled-in data model and its deployment values.
#include "tr069/tr069_model.h"

#include <libxml/parser.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_settings.h"
#include "tr069/tr069_xpath.h"

// Owned here: initDataModel frees and replaces it, so pointers into the old document become
// invalid; it is NULL before the first parse and after a failed one.
xmlDocPtr docDataModel = nullptr;

namespace {

// The values that settings rows fill are left empty here.
const char MODEL_TEXT[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Device xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" Dot="1">
  <DeviceInfo Dot="1">
    <ProvisioningCode xsi:type="xsd:string" Writable="1">000.000.000.000</ProvisioningCode>
    <HardwareVersion xsi:type="xsd:string">1.3</HardwareVersion>
    <SoftwareVersion xsi:type="xsd:string">B1.62.23 D_[179-5]</SoftwareVersion>
    <Manufacturer xsi:type="xsd:string">Morva GmbH</Manufacturer>
    <ManufacturerOUI xsi:type="xsd:string"/>
    <ProductClass xsi:type="xsd:string">WNK725VG</ProductClass>
    <SerialNumber xsi:type="xsd:string">2656</SerialNumber>
    <ModelName xsi:type="xsd:string">Zelvo725</ModelName>
  </DeviceInfo>
  <ManagementServer Dot="1">
    <URL xsi:type="xsd:string" Writable="1"/>
    <PeriodicInformEnable xsi:type="xsd:boolean" Writable="1">0</PeriodicInformEnable>
    <PeriodicInformInterval xsi:type="xsd:unsignedInt" Writable="1">0</PeriodicInformInterval>
    <PeriodicInformTime xsi:type="xsd:dateTime" Writable="1">0001-01-01T00:00:00Z</PeriodicInformTime>
    <ConnectionRequestURL xsi:type="xsd:string" Writable="1"/>
    <ConnectionRequestUsername xsi:type="xsd:string"/>
    <ConnectionRequestPassword xsi:type="xsd:string"/>
    <X_V-STREAM-DE_LineInfo xsi:type="xsd:string" Writable="1"/>
    <X_VARONET-DE_LineID xsi:type="xsd:string" Writable="1"/>
    <X_VARONET-DE_SessionCategory xsi:type="xsd:string" Writable="1"/>
  </ManagementServer>
  <Time Dot="1">
    <NTPServer1 xsi:type="xsd:string"/>
    <NTPServer2 xsi:type="xsd:string"/>
  </Time>
  <PPP Dot="1">
    <Interface Dot="1" Writable="1" instance="1">
      <Enable xsi:type="xsd:boolean">1</Enable>
      <Username xsi:type="xsd:string" Writable="1"/>
      <Password xsi:type="xsd:string" Writable="1"/>
      <ConnectionTrigger xsi:type="xsd:string" Writable="1">OnDemand</ConnectionTrigger>
      <IdleDisconnectTime xsi:type="xsd:unsignedInt" Writable="1">180</IdleDisconnectTime>
      <Reset xsi:type="xsd:boolean" Writable="1">0</Reset>
    </Interface>
  </PPP>
  <Services Dot="1">
    <VoiceService Dot="1" instance="1">
      <NetworkProfile Dot="1" Writable="1" instance="1">
        <SignalingProtocol xsi:type="xsd:string" Writable="1">SIP</SignalingProtocol>
        <Enable xsi:type="xsd:string" Writable="1">Enabled</Enable>
        <Name xsi:type="xsd:string" Writable="1"/>
        <Line Dot="1" Writable="1" instance="0"/>
        <SIPLine Dot="1" Writable="1" instance="0"/>
        <STUNServer xsi:type="xsd:string" Writable="1"/>
        <SIP Dot="1">
          <ProxyServer xsi:type="xsd:string" Writable="1"/>
          <STUNServer xsi:type="xsd:string" Writable="1"/>
        </SIP>
      </NetworkProfile>
    </VoiceService>
  </Services>
  <IP Dot="1">
    <Interface Dot="1" instance="1">
      <IPv4Address Dot="1" instance="1">
        <IPAddress xsi:type="xsd:string"/>
      </IPv4Address>
      <IPv6Address Dot="1" instance="1">
        <IPAddress xsi:type="xsd:string"/>
      </IPv6Address>
    </Interface>
    <Interface Dot="1" instance="2">
      <IPv4Address Dot="1" instance="1">
        <IPAddress xsi:type="xsd:string"/>
      </IPv4Address>
      <IPv6Address Dot="1" instance="1">
        <IPAddress xsi:type="xsd:string"/>
      </IPv6Address>
    </Interface>
  </IP>
</Device>
)";

// Prefix of the first network profile, joined to the names below by literal concatenation and
// undefined after the table.
#define NP1 "Device.Services.VoiceService.1.NetworkProfile.1."

// A deployment value: the settings key, the parameter it fills and the value without a setting.
// Hosts default to names under ".invalid"; the PPP password has no built-in value.
struct MODEL_SETTING {
  // Matched by take_setting with strcmp; one key can fill several rows, and stun_server and
  // test_ip_address each fill two.
  const char *pcKey;
  const char *pcName;
  // Copied into the row's buffer before the file is read, so a key that the file lacks keeps this
  // value.
  const char *pcDefault;
};

// Row i owns SETTING_VALUES::a1cValue[i]; the rows are written to the model in this order.
const MODEL_SETTING atModelSettings[] = {
    {"acs_url", "Device.ManagementServer.URL", "https://acs.tr069.invalid/"},
    {"manufacturer_oui", "Device.DeviceInfo.ManufacturerOUI", "0A0B0C"},
    {"connection_request_url", "Device.ManagementServer.ConnectionRequestURL",
     "http://192.168.100.1:7777/00000000000000000000000000000000"},
    {"ntp_server_1", "Device.Time.NTPServer1", "ntp.tr069.invalid"},
    {"ntp_server_2", "Device.Time.NTPServer2", "pool.ntp.org"},
    {"ppp_username", "Device.PPP.Interface.1.Username", "setup@tr069.invalid"},
    {"ppp_password", "Device.PPP.Interface.1.Password", ""},
    {"stun_server", NP1 "STUNServer", "stun.tr069.invalid"},
    {"sip_proxy", NP1 "SIP.ProxyServer", "sip.tr069.invalid"},
    {"stun_server", NP1 "SIP.STUNServer", "stun.tr069.invalid"},
    {"test_ip_address", "Device.IP.Interface.2.IPv4Address.1.IPAddress", "192.168.100.1"},
    {"test_ip_address", "Device.IP.Interface.2.IPv6Address.1.IPAddress", "192.168.100.1"},
};
#undef NP1
// Twelve rows; the size of SETTING_VALUES follows it.
constexpr std::size_t NOF_MODEL_SETTINGS = sizeof atModelSettings / sizeof atModelSettings[0];

struct SETTING_VALUES {
  // One buffer of TR069_SETTING_SIZE characters per row, on the stack of tr069_apply_settings.
  char a1cValue[NOF_MODEL_SETTINGS][TR069_SETTING_SIZE];
};

// True only for exactly six hex digits of either case: "00a0ff" passes, "00A0F" and "00A0FG" fail.
bool oui_is_valid(const char *v) {
  if (strlen(v) != 6) return false;
  for (const char *p = v; *p != '\0'; ++p) {
    if (strchr("0123456789ABCDEFabcdef", *p) == nullptr) return false;
  }
  return true;
}

// Keys of the other parts of the TR-069 client share the file and pass here unused.
void take_setting(const char *pcKey, const char *pcValue, void *pvUser) {
  // pvUser is the SETTING_VALUES that tr069_apply_settings passes to tr069_settings_read.
  auto *values = static_cast<SETTING_VALUES *>(pvUser);
  // A bad OUI is dropped before the loop, so the built-in value, or an earlier valid line, stays.
  if (strcmp(pcKey, "manufacturer_oui") == 0 && !oui_is_valid(pcValue)) {
    TR069_LOG("manufacturer_oui is not six hex digits, ignored");
    return;
  }
  // Every row with the key takes the value, so a shared key fills each of its rows, and a later
  // line with the same key overwrites an earlier one.
  for (std::size_t i = 0; i < NOF_MODEL_SETTINGS; ++i) {
    if (strcmp(atModelSettings[i].pcKey, pcKey) == 0) strcpy(values->a1cValue[i], pcValue);  // values fit
  }
}

}  // namespace

// The steps run in order: defaults, file, model writes, and then the connection-request
// credentials. docDataModel must already be parsed.
void tr069_apply_settings() {
  SETTING_VALUES values;
  for (std::size_t i = 0; i < NOF_MODEL_SETTINGS; ++i) strcpy(values.a1cValue[i], atModelSettings[i].pcDefault);
  if (tr069_settings_read(TR069_SETTINGS_FILE, take_setting, &values) != 0) {
    // A device without the file runs on the built-in values: said, not reported as a fault (a file
    // that is there but cannot be read is, where it is read).
    struct stat st {};
    // lstat is used, so a link that is present counts as a file, even when it leads nowhere; only
    // ENOENT is treated as an absent file.
    if (lstat(root_path(TR069_SETTINGS_FILE).c_str(), &st) != 0 && errno == ENOENT) {
      debug_report(7, "TR069 %s(): no %s, built-in values used", __func__, TR069_SETTINGS_FILE);
    } else {
      TR069_LOG("no settings in %s, built-in values used", TR069_SETTINGS_FILE);
    }
  }
  // Runs even when the file could not be read, so the model always gets either the file's values
  // or the built-in ones; write results are not checked.
  for (std::size_t i = 0; i < NOF_MODEL_SETTINGS; ++i)
    tr069_model_set(docDataModel, atModelSettings[i].pcName, values.a1cValue[i]);
  char user[TR069_SETTING_SIZE];
  char password[TR069_SETTING_SIZE];
  // Written after every settings row, as the last step.
  tr069_connection_request_credentials(user, password);
  tr069_model_set(docDataModel, "Device.ManagementServer.ConnectionRequestUsername", user);
  tr069_model_set(docDataModel, "Device.ManagementServer.ConnectionRequestPassword", password);
}

// The whole text up to its zero is parsed, with no base URL.
xmlDocPtr tr069_parse_builtin(const char *pcText) {
  return xmlReadMemory(pcText, static_cast<int>(strlen(pcText)), nullptr, "UTF-8",
                       XML_PARSE_NOBLANKS | XML_PARSE_NONET);
}

// On a failed parse docDataModel stays NULL and no settings are applied.
int initDataModel() {
  if (docDataModel != nullptr) xmlFreeDoc(docDataModel);
  docDataModel = tr069_parse_builtin(MODEL_TEXT);
  if (docDataModel == nullptr) {
    TR069_LOG("error: xmlParseDoc");
    return -1;
  }
  tr069_apply_settings();
  return 0;
}

// size must be at least 1; the value is cleared first, so a name that does not translate yields
// "".
void tr069_model_value(xmlDocPtr doc, const char *pcName, char *pcValue, std::size_t size) {
  char expr[TR069_XPATH_SIZE];
  char type[TR069_TYPE_SIZE];
  pcValue[0] = '\0';
  if (translateXpathExpression(pcName, expr) == 0)
    xmlXPathGetContent(doc, expr, pcValue, size, type, sizeof type, nullptr);
}

// -1 when the name does not translate; otherwise the XPath write's result is passed back.
int tr069_model_set(xmlDocPtr doc, const char *pcName, const char *pcValue) {
  char expr[TR069_XPATH_SIZE];
  if (translateXpathExpression(pcName, expr) != 0) return -1;
  return xmlXPathSetContent(doc, expr, pcValue, nullptr);
}
