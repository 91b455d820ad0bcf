// The Inform, the session's identity data and the digests.
#include "tr069/tr069_inform.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "common_lib/id_str_func.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_soap.h"
#include "tr069/tr069_xpath.h"

namespace {

// Written into the model as Device.DeviceInfo.Manufacturer and used as the DeviceId Manufacturer
// of every Inform, so both places always carry the same text.
const char *const MANUFACTURER = "Morva GmbH";
// Any fixed word: the ACS learns the URL from the Inform.
const char *const CONN_REQ_WORD = "ConnectionRequest";
// str2md5 passes the input to the digest in pieces of at most this many bytes; 1200 bytes go in as
// 512, 512 and 176.
constexpr std::size_t MD5_PIECE = 512;

// Keyed by the configuration's bModelId and read through text_of, so an id that is not listed
// gives an empty product class or model name; the zero row ends the table.
const ID_STR_ENTRY_TYPE atProductClass[] = {
    {57, 0, "WNK713VG"}, {58, 0, "WNK716VG"}, {54, 0, "WNK723VG"}, {59, 0, "WNK726VG"}, {0, 0, nullptr}};
const ID_STR_ENTRY_TYPE atModelName[] = {
    {57, 0, "ZELVO713"}, {58, 0, "ZELVO716"}, {54, 0, "ZELVO723"}, {59, 0, "ZELVO726"}, {0, 0, nullptr}};

// Events of a session that a connection request did not open; each code becomes one EventStruct of
// the Inform's Event array.
const char *const apcSessionEvents[] = {"0 BOOTSTRAP", "1 BOOT", "4 VALUE CHANGE"};
const char *const apcConnectionRequestEvents[] = {"6 CONNECTION REQUEST"};

// The Inform's parameter list: a fixed value, or (pcValue NULL) the model's value of the name;
// for an IPv6 session pcIpv6Name takes the place of the name.
struct INFORM_ENTRY {
  const char *pcName;
  // Sent as the parameter's type in the Inform; the type the model holds is not used.
  const char *pcType;
  const char *pcValue;
  // Takes the place of pcName only in an IPv6 session; NULL keeps pcName for both address
  // families.
  const char *pcIpv6Name;
};
// The order here is the order of the Inform's ParameterList; all eleven rows are sent, and the
// rows with a fixed value never read the model.
const INFORM_ENTRY atInformEntries[] = {
    {"Device.DeviceInfo.RootDataModelVersion", "xsd:string", "2.4", nullptr},
    {"Device.DeviceInfo.HardwareVersion", "xsd:string", nullptr, nullptr},
    {"Device.DeviceInfo.SoftwareVersion", "xsd:string", nullptr, nullptr},
    {"Device.DeviceInfo.ModelName", "xsd:string", nullptr, nullptr},
    {"Device.DeviceInfo.ProvisioningCode", "xsd:string", nullptr, nullptr},
    {"Device.ManagementServer.ParameterKey", "xsd:string", "", nullptr},
    {"Device.ManagementServer.ConnectionRequestURL", "xsd:string", nullptr, nullptr},
    {"Device.ManagementServer.ConnectionRequestUsername", "xsd:string", nullptr, nullptr},
    {"Device.ManagementServer.ConnectionRequestPassword", "xsd:string", nullptr, nullptr},
    {"Device.ManagementServer.AliasBasedAddressing", "xsd:boolean", "true", nullptr},
    {"Device.IP.Interface.2.IPv4Address.1.IPAddress", "xsd:string", nullptr,
     "Device.IP.Interface.2.IPv6Address.1.IPAddress"},
};

// str_of_id's NULL for an unknown id becomes "", so callers can always pass the result on as a
// string.
const char *text_of(const ID_STR_ENTRY_TYPE *table, uint8_t id) {
  const char *s = str_of_id(table, id);
  return s != nullptr ? s : "";
}

}  // namespace

// Returns NULL when the context cannot be made, any digest step fails, the result is not 16 bytes
// long, or malloc fails; the context is freed on every path. A length of 0 makes no update call
// and yields the digest of no bytes.
char *str2md5(const char *pcBytes, std::size_t length) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  for (std::size_t done = 0; ok && done < length; done += MD5_PIECE) {
    ok = EVP_DigestUpdate(ctx, pcBytes + done, length - done < MD5_PIECE ? length - done : MD5_PIECE) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len == 16;
  EVP_MD_CTX_free(ctx);
  char *out = ok ? static_cast<char *>(malloc(TR069_MD5_SIZE)) : nullptr;
  if (out == nullptr) return nullptr;
  // Each call writes two hex digits and a zero; the last, at offset 30, puts its zero at offset
  // 32, the final byte of the TR069_MD5_SIZE buffer.
  for (unsigned i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return out;
}

// pcOut must hold TR069_MD5_SIZE bytes; "InformID:" and any int fit in the 32-byte text, so the
// digest always covers the whole string.
int makeInformId(char *pcOut) {
  char text[32];
  const int len = snprintf(text, sizeof text, "InformID:%d", static_cast<int>(time(nullptr)));
  char *digest = str2md5(text, static_cast<std::size_t>(len));
  pcOut[0] = '\0';
  if (digest == nullptr) return -1;
  snprintf(pcOut, TR069_MD5_SIZE, "%s", digest);
  free(digest);
  return 0;
}

int makeCurrentTime(char *pcOut) {
  time_t now = time(nullptr);
  // A nonzero bTzSign adds wTzOffset seconds and zero subtracts them, before localtime_r applies
  // the system zone as well; with sign 1 and offset 3600 the time is an hour ahead.
  now = ptTr069->bTzSign != 0 ? now + ptTr069->wTzOffset : now - ptTr069->wTzOffset;
  struct tm tm {};
  localtime_r(&now, &tm);
  // No zone suffix is written; pcOut must hold TR069_CURRENT_TIME_SIZE bytes.
  strftime(pcOut, TR069_CURRENT_TIME_SIZE, "%Y-%m-%dT%H:%M:%S", &tm);
  return 0;
}

int makeConnectionRequestURL(const char *pcOui, const char *pcProductClass, const char *pcSerial, const char *pcHost,
                             uint32_t dwPort, char *pcUrl, std::size_t urlSize, char *pcPath) {
  char text[TR069_URL_SIZE];
  const int len = snprintf(text, sizeof text, "%s:%s:%s:%s", CONN_REQ_WORD, pcOui, pcProductClass, pcSerial);
  // snprintf reports the untruncated length, so an overlong text is digested only up to the 256
  // characters it holds.
  char *digest =
      str2md5(text, static_cast<std::size_t>(len) < sizeof text ? static_cast<std::size_t>(len) : sizeof text - 1);
  // Without a digest the path is just "/"; pcPath is written even when the URL later does not fit.
  snprintf(pcPath, TR069_CONN_REQ_PATH_SIZE, "/%s", digest != nullptr ? digest : "");
  free(digest);
  const int n = snprintf(pcUrl, urlSize, "http://%s:%u%s", pcHost, dwPort, pcPath);
  return n >= 0 && static_cast<std::size_t>(n) < urlSize ? 0 : -1;
}

// The OUI is read from the model, so the settings must already be applied; the URL is computed
// before any value is written, and the connection-request path is kept in a1cConnReqPath as well.
int updateDeviceDependedData(xmlDocPtr model) {
  const DEVICE_CONFIG_TYPE &dev = ptTr069->tConf.tDeviceConfig;
  char software[16];
  char hardware[8];
  char serial[12];
  snprintf(software, sizeof software, "%d.%d.%d", dev.abFwVersion[0], dev.abFwVersion[1], dev.abFwVersion[2]);
  snprintf(hardware, sizeof hardware, "1.%d", dev.bHwRevision);
  snprintf(serial, sizeof serial, "%u", dev.dwSerialNumber.get());
  const char *product_class = text_of(atProductClass, dev.bModelId);

  const bool ipv6 = ptTr069->eIpVersion == TR069_IP_V6;
  char host[48];
  // An IPv6 address is bracketed so that the colon before the port in the URL stays unambiguous.
  snprintf(host, sizeof host, ipv6 ? "[%s]" : "%s", ipv6 ? ptTr069->a1cCpeIpv6 : ptTr069->a1cCpeIpv4);
  char oui[TR069_VALUE_SIZE];
  tr069_model_value(model, "Device.DeviceInfo.ManufacturerOUI", oui, sizeof oui);
  char url[TR069_URL_SIZE];
  makeConnectionRequestURL(oui, product_class, serial, host, ptTr069->dwConnReqPort, url, sizeof url,
                           ptTr069->a1cConnReqPath);

  const struct {
    const char *pcName;
    const char *pcValue;
  } atValues[] = {
      {"Device.DeviceInfo.HardwareVersion", hardware},
      {"Device.DeviceInfo.SoftwareVersion", software},
      {"Device.DeviceInfo.Manufacturer", MANUFACTURER},
      {"Device.DeviceInfo.ProductClass", product_class},
      {"Device.DeviceInfo.ModelName", text_of(atModelName, dev.bModelId)},
      {"Device.DeviceInfo.SerialNumber", serial},
      {"Device.IP.Interface.2.IPv4Address.1.IPAddress", ptTr069->a1cCpeIpv4},
      {"Device.IP.Interface.2.IPv6Address.1.IPAddress", ipv6 ? ptTr069->a1cCpeIpv6 : ""},
      {"Device.ManagementServer.ConnectionRequestURL", url},
      {"Device.ManagementServer.URL", ptTr069->a1cAcsUrl},
  };
  // Results of the writes are not checked; the function always returns 0.
  for (const auto &v : atValues) tr069_model_set(model, v.pcName, v.pcValue);
  return 0;
}

char *xmlInformRequest(xmlDocPtr model, int *piFault) {
  // The ID is made before the template is loaded, so any fault document built below carries the
  // same new ID; a failed makeInformId leaves it "".
  ptTr069->boInformIdOk = 1;
  makeInformId(ptTr069->a1cInformId);
  const xmlDocPtr doc = tr069_template(TR069_TPL_INFORM);
  // A missing template returns NULL without a fault document.
  if (doc == nullptr) return nullptr;
  // Frees the half-built Inform and answers with a fault document under the session's ID.
  auto fail = [doc, piFault](TR069_FAULT_ID eFault) {
    xmlFreeDoc(doc);
    return tr069_fault_document(eFault, nullptr, ptTr069->a1cInformId, piFault);
  };

  const xmlNodePtr event = tr069_template_node(doc, "//SOAP-ENV:Body/cwmp:Inform/Event");
  if (event == nullptr) return fail(TR069_FAULT_NO_EVENT_NODE);
  const bool conn_req = ptTr069->boConnReqSession != 0;
  const char *const *codes = conn_req ? apcConnectionRequestEvents : apcSessionEvents;
  // One event for a connection-request session, three otherwise; the same count is given to the
  // array type below.
  const int events = conn_req ? std::size(apcConnectionRequestEvents) : std::size(apcSessionEvents);
  for (int i = 0; i < events; ++i) addEventToInformRequest(event, codes[i]);
  tr069_set_array_type(doc, "Event", "cwmp:EventStruct", events);

  const xmlNodePtr list = tr069_template_node(doc, "//ParameterList");
  const bool ipv6 = ptTr069->eIpVersion == TR069_IP_V6;
  int entries = 0;
  for (const INFORM_ENTRY &e : atInformEntries) {
    const char *name = ipv6 && e.pcIpv6Name != nullptr ? e.pcIpv6Name : e.pcName;
    char value[TR069_VALUE_SIZE] = "";
    if (e.pcValue != nullptr) {
      snprintf(value, sizeof value, "%s", e.pcValue);
    } else {
      char expr[TR069_XPATH_SIZE];
      char type[TR069_TYPE_SIZE];
      translateXpathExpression(name, expr);
      const int rc = xmlXPathGetContent(model, expr, value, sizeof value, type, sizeof type, nullptr);
      // Only the results -1 and -2 abort the Inform with an internal fault; any other result still
      // sends the entry with whatever value was read.
      if (rc == -1 || rc == -2) return fail(TR069_FAULT_INTERNAL);
    }
    addParameterValueToResponse(list, name, e.pcType, value);
    ++entries;
  }
  tr069_set_array_type(doc, "ParameterList", "cwmp:ParameterValueStruct", entries);

  char text[TR069_VALUE_SIZE];
  const struct {
    const char *pcElement;
    const char *pcModelName;  // NULL: the manufacturer
  } atDeviceId[] = {
      {"Manufacturer", nullptr},
      {"OUI", "Device.DeviceInfo.ManufacturerOUI"},
      {"ProductClass", "Device.DeviceInfo.ProductClass"},
      {"SerialNumber", "Device.DeviceInfo.SerialNumber"},
  };
  for (const auto &d : atDeviceId) {
    // Every element starts as the manufacturer; for the other three, tr069_model_value clears the
    // text first, so a name missing from the model sends "".
    snprintf(text, sizeof text, "%s", MANUFACTURER);
    if (d.pcModelName != nullptr) tr069_model_value(model, d.pcModelName, text, sizeof text);
    char expr[64];
    snprintf(expr, sizeof expr, "//DeviceId/%s", d.pcElement);
    xmlXPathSetContent(doc, expr, text, nullptr);
  }
  // The text buffer is reused for the current time once the DeviceId values have been written.
  makeCurrentTime(text);
  xmlXPathSetContent(doc, "//cwmp:Inform/CurrentTime", text, nullptr);
  return tr069_respond(doc, ptTr069->a1cInformId, piFault);
}
