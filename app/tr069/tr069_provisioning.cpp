// The provisioning evaluation and the VoIP data.
#include "tr069/tr069_provisioning.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common_lib/str_func.h"
#include "kerdosem/source/process_table.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_xpath.h"

namespace {

// Turns what an ACS wrote into the data model during a session into indications and a done message
// for other processes, and into the VoIP configuration answer. tr069_evaluate_provisioning reads
// the line kind first, because the session category mapping needs it. It then sends the line id
// and category, and picks the remaining indications by line kind, classing the provisioning code
// and reporting that class. Line info, line id and category count only when their ptTr069 flags
// show that SetParameterValues wrote them in this session. prepare_data_for_voip_conf_response
// fills ptTr069->tVoipConf, which tr069_send_conf_resp_msg sends to the process that
// tr069_voip_conf_destination picks.
#define NP1 "Device.Services.VoiceService.1.NetworkProfile.1."
const char *const LINE_INFO = "Device.ManagementServer.X_V-STREAM-DE_LineInfo";
const char *const LINE_ID = "Device.ManagementServer.X_VARONET-DE_LineID";
const char *const SESSION_CATEGORY = "Device.ManagementServer.X_VARONET-DE_SessionCategory";
const char *const PROVISIONING_CODE = "Device.DeviceInfo.ProvisioningCode";
const char *const PROFILE_ENABLE = NP1 "Enable";
const char *const PROXY = NP1 "SIP.ProxyServer";
const char *const STUN = NP1 "STUNServer";
const char *const SIP_LINES = "//Device/Services/VoiceService[@instance='1']/NetworkProfile[@instance='1']/SIPLine";
const char *const ENABLED = "Enabled";

constexpr std::size_t LINE_INFO_SIZE = 65;
constexpr std::size_t LINE_ID_SIZE = 22;
// An id this long or longer is sent as FOREIGN_LINE_ID instead of being hashed.
constexpr std::size_t LINE_ID_FOREIGN_LEN = 20;
constexpr std::size_t CATEGORY_SIZE = 3;
constexpr std::size_t MENU_TEXT_SIZE = 50;
constexpr std::size_t CHECK_NUMBER_SIZE = 32;
const char *const LINE_ID_PREFIX = "DEU.KVNR.";
const char *const FOREIGN_LINE_ID = "Fremdcarrier";

// Header bytes of a request that names no service slot / no test.
constexpr uint8_t NO_SERVICE = 38;
constexpr uint8_t NO_TEST = 110;

// Exact, case-sensitive table from the line info text to the line kind; any other text gives
// TR069_LINE_NONE.
const struct {
  const char *pcText;
  uint8_t bKind;
} atLineKinds[] = {
    {"BNG-EL", TR069_LINE_BNG_EL},
    {"BNG-OPTOUT", TR069_LINE_BNG_OPTOUT},
    {"BNG-UNKNOWN", TR069_LINE_BNG_UNKNOWN},
    {"NON-BNG", TR069_LINE_NON_BNG},
    {"ERROR-BACKEND", TR069_LINE_ERROR_BACKEND},
};

// Session category by the ACS's number (index); 5 becomes 6 on a "BNG-OPTOUT" line.
const uint8_t abSessionCategory[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12};
// With 11 entries the accepted numbers are 1..10; for example "6" maps to 7 and "10" to 12.
constexpr uint8_t CATEGORY_OPTOUT_FROM = 5;
constexpr uint8_t CATEGORY_OPTOUT_TO = 6;

// Provisioning-code classes, tested in order: the characters wanted at positions 5, 6, 10 and 12
// of "ddd.ddd.ddd.ddd" (0: any; at position 5 optionally "any but this one"), and whether the last
// group must be "999" (1), must not be (-1) or does not matter (0).
const struct {
  char c5;
  // Inverts the position-5 test, so {'4', true} matches any character there but '4', and also a
  // code too short to reach position 5.
  bool boNot5;
  char c6;
  char c10;
  char c12;
  int8_t last999;
  uint8_t bClass;
} atCodeClasses[] = {
    {'4', false, '4', '4', 0, 0, 1}, {'4', false, '4', '2', 0, 0, 2}, {'4', true, '4', '4', 0, 0, 3},
    {'4', true, '4', '2', 0, 0, 4},  {0, false, '1', '1', '1', 0, 6}, {0, false, '1', '1', 0, -1, 5},
    {0, false, 0, 0, 0, 1, 6},
};

// Builds a zeroed indication buffer, puts the bytes at its start and, when a text is given, writes
// it at textAt cut to textSize - 1 characters plus a terminator. Callers keep the byte count and
// textAt + textSize within TR069_IND_DATA_SIZE; a number indication, for example, uses byte 0 for
// the menu index and bytes 1..50 for the number.
void indicate(uint8_t bEvent, std::initializer_list<uint8_t> bytes, const char *pcText = nullptr,
              std::size_t textAt = 0, std::size_t textSize = 0) {
  uint8_t data[TR069_IND_DATA_SIZE] = {};
  std::size_t i = 0;
  for (const uint8_t b : bytes) data[i++] = b;
  if (pcText != nullptr) snprintf(reinterpret_cast<char *>(data + textAt), textSize, "%s", pcText);
  tr069_sender()->pfnIndication(bEvent, data, ptTr069->bVlId);
}

void done(uint8_t bKind, uint8_t bClass, uint8_t bCategory) {
  tr069_sender()->pfnDone(1, ptTr069->bVlId, bKind, bClass, bCategory);
}

// A wanted character of 0 matches anything, even past the end of the code; otherwise the position
// must exist and hold that character.
bool char_matches(const char *code, std::size_t len, std::size_t at, char want) {
  return want == 0 || (at < len && code[at] == want);
}

void copy_cut(char *pcOut, std::size_t size, const char *pcText) {
  tr069_copy_text(pcOut, size, reinterpret_cast<const xmlChar *>(pcText));
}

}  // namespace

// A value left in the model from an earlier session is ignored unless SetParameterValues wrote the
// line info in this one.
uint8_t check_line_info() {
  if (ptTr069->boLineInfoSet == 0) return TR069_LINE_NONE;
  char value[LINE_INFO_SIZE];
  tr069_model_value(docDataModel, LINE_INFO, value, sizeof value);
  for (const auto &k : atLineKinds) {
    if (strcmp(value, k.pcText) == 0) return k.bKind;
  }
  return TR069_LINE_NONE;
}

uint8_t check_provisioning_code() {
  char code[TR069_VALUE_SIZE];
  tr069_model_value(docDataModel, PROVISIONING_CODE, code, sizeof code);
  const std::size_t len = strlen(code);
  const bool last999 = len >= 15 && strncmp(code + 12, "999", 3) == 0;
  for (const auto &c : atCodeClasses) {
    const bool five = char_matches(code, len, 5, c.c5) != c.boNot5;
    if (five && char_matches(code, len, 6, c.c6) && char_matches(code, len, 10, c.c10) &&
        char_matches(code, len, 12, c.c12) && (c.last999 == 0 || (c.last999 > 0) == last999)) {
      return c.bClass;
    }
  }
  return 0;
}

// Example: "07" becomes 7 and maps to 8; "123" is cut to "12", lies past the table and gives 0;
// "5" gives 6 on a "BNG-OPTOUT" line and 5 otherwise. Text without leading digits parses as 0 and
// gives 0.
uint8_t tr069_map_session_category(const char *pcValue, uint8_t bLineKind) {
  char two[CATEGORY_SIZE];
  copy_cut(two, sizeof two, pcValue);
  const long n = strtol(two, nullptr, 10);
  if (n <= 0 || n >= static_cast<long>(sizeof abSessionCategory)) return 0;
  if (n == CATEGORY_OPTOUT_FROM && bLineKind == TR069_LINE_BNG_OPTOUT) return CATEGORY_OPTOUT_TO;
  return abSessionCategory[n];
}

// Clears tVoipConf first, so each early return leaves boValid 0 and all strings empty. boValid
// becomes 1 once any enabled line among instances 1..TR069_VOIP_LINES has a URI and an auth user
// name; the password may be empty.
void prepare_data_for_voip_conf_response() {
  TR069_VOIP_CONF_TYPE *conf = &ptTr069->tVoipConf;
  memset(conf, 0, sizeof *conf);
  char text[TR069_VALUE_SIZE];
  tr069_model_value(docDataModel, PROFILE_ENABLE, text, sizeof text);
  if (strcmp(text, ENABLED) != 0) return;
  tr069_model_value(docDataModel, PROXY, conf->a1cProxy, sizeof conf->a1cProxy);
  if (conf->a1cProxy[0] == '\0') return;
  tr069_model_value(docDataModel, STUN, conf->a1cStun, sizeof conf->a1cStun);
  for (unsigned n = 1; n <= TR069_VOIP_LINES; ++n) {
    TR069_VOIP_LINE_TYPE *line = &conf->a1tLine[n - 1];
    char name[TR069_NAME_SIZE];
    snprintf(name, sizeof name, NP1 "Line.%u.Enable", n);
    tr069_model_value(docDataModel, name, text, sizeof text);
    if (strcmp(text, ENABLED) != 0) continue;
    line->boEnabled = 1;
    snprintf(name, sizeof name, NP1 "SIPLine.%u.URI", n);
    tr069_model_value(docDataModel, name, line->a1cUri, sizeof line->a1cUri);
    if (line->a1cUri[0] == '\0') continue;
    snprintf(name, sizeof name, NP1 "SIPLine.%u.AuthUserName", n);
    tr069_model_value(docDataModel, name, line->a1cAuthUserName, sizeof line->a1cAuthUserName);
    if (line->a1cAuthUserName[0] == '\0') continue;
    snprintf(name, sizeof name, NP1 "SIPLine.%u.AuthPassword", n);
    tr069_model_value(docDataModel, name, line->a1cAuthPassword, sizeof line->a1cAuthPassword);
    conf->boValid = 1;
  }
}

// Examples: "sip:123@host" gives "123" and 1; "123" without "sip:" or "@" is taken whole;
// "sip:@host" gives an empty number and 0. A number longer than size - 1 is cut, not refused.
int extract_telnumber_from_uri(const char *pcUri, char *pcNumber, std::size_t size) {
  pcNumber[0] = '\0';
  if (pcUri == nullptr || pcUri[0] == '\0' || size == 0) return 0;
  const char *sip = strstr(pcUri, "sip:");
  const char *start = sip != nullptr ? sip + 4 : pcUri;
  const char *at = strchr(start, '@');
  std::size_t len = at != nullptr ? static_cast<std::size_t>(at - start) : strlen(start);
  if (len >= size) len = size - 1;
  memcpy(pcNumber, start, len);
  pcNumber[len] = '\0';
  return len > 0 ? 1 : 0;
}

int check_voip_data() {
  char proxy[TR069_VALUE_SIZE];
  char uri[TR069_VALUE_SIZE];
  char number[CHECK_NUMBER_SIZE];
  tr069_model_value(docDataModel, PROXY, proxy, sizeof proxy);
  tr069_model_value(docDataModel, NP1 "SIPLine.1.URI", uri, sizeof uri);
  return proxy[0] != '\0' && extract_telnumber_from_uri(uri, number, sizeof number) == 1 ? 1 : 0;
}

void send_telefon_numbers_to_menu() {
  // Status -1 is logged inside the query; any non-zero status means no numbers are sent.
  const Tr069XPath q(docDataModel, SIP_LINES, nullptr);
  switch (q.status()) {
    case 0:
      break;
    case -1:
      return;  // logged by the query
    case -2:
      TR069_LOG("error: xmlXPathEvalExpression");
      return;
    case -3:
      TR069_LOG("error: xpathObj->nodesetval = NULL");
      return;
    default:
      TR069_LOG("error: xpathObj->nodesetval->nodeNr = 0");
      return;
  }
  // Every instance, whatever its number: after a DeleteObject the numbers have gaps.
  uint8_t index = 0;
  for (int i = 0; i < q.count(); ++i) {
    const xmlNodePtr sip = q.node(i);
    // Instance 0 is the template that DeleteObject leaves after removing the last line, so it
    // never reaches the menu.
    if (tr069_instance_of(sip) < 1) continue;
    char name[TR069_NAME_SIZE];
    char uri[TR069_VALUE_SIZE];
    char number[MENU_TEXT_SIZE];
    snprintf(name, sizeof name, NP1 "SIPLine.%d.URI", tr069_instance_of(sip));
    tr069_model_value(docDataModel, name, uri, sizeof uri);
    // The index advances only for lines with a number, so menu slots stay consecutive from 0.
    if (extract_telnumber_from_uri(uri, number, sizeof number) == 1) {
      indicate(TR069_IND_NUMBER, {index}, number, 1, MENU_TEXT_SIZE);
      ++index;
    }
  }
}

// Class 1 with usable VoIP data sends STUN, proxy, a positive result and the numbers. Class 1
// without that data, and classes 2..4, clear tVoipConf.boValid, so a later VoIP answer carries
// boValid 0. Classes 5 and 6 leave tVoipConf alone, and any other class, 0 included, takes the
// default result.
void tr069_report_provisioning_result(uint8_t bClass) {
  switch (bClass) {
    case 1:
      if (check_voip_data() == 1) {
        char text[MENU_TEXT_SIZE];
        tr069_model_value(docDataModel, STUN, text, sizeof text);
        indicate(TR069_IND_STUN, {}, text, 0, MENU_TEXT_SIZE);
        tr069_model_value(docDataModel, PROXY, text, sizeof text);
        indicate(TR069_IND_PROXY, {}, text, 0, MENU_TEXT_SIZE);
        indicate(TR069_IND_RESULT, {1, 0});
        send_telefon_numbers_to_menu();
      } else {
        ptTr069->tVoipConf.boValid = 0;
        indicate(TR069_IND_RESULT, {0, 1});
      }
      break;
    case 2:
    case 3:
    case 4:
      ptTr069->tVoipConf.boValid = 0;
      indicate(TR069_IND_RESULT, {0, 3});
      break;
    case 5:
      indicate(TR069_IND_RESULT, {0, 6});
      break;
    case 6:
      indicate(TR069_IND_RESULT, {0, 7});
      break;
    default:
      indicate(TR069_IND_RESULT, {0, 8});
      break;
  }
}

void tr069_send_configuration_to_menu() {
  ptTr069->tConf.tTr069Lock[0] = 1;
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId = TR069_LOCK_CONFIGURATION_TYPE_ID;
  item.abPayload[0] = 1;
  tr069_sender()->pfnConfigurationItem(&item);
}

// Indications go out in a fixed order: line id, category when set, then status, result and line
// kind as the kind decides, and last the done message.
int tr069_evaluate_provisioning() {
  const uint8_t kind = check_line_info();

  if (ptTr069->boLineIdSet != 0) {
    // Both fields go to the menu whole: the bytes after each text are zero.
    char id[LINE_ID_SIZE] = {};
    char hashed[LINE_ID_SIZE] = {};
    tr069_model_value(docDataModel, LINE_ID, id, sizeof id);
    // Example: "DEU.KVNR.12345" has the prefix and 14 characters, so it is hashed.
    if (strncmp(id, LINE_ID_PREFIX, strlen(LINE_ID_PREFIX)) != 0 || strlen(id) >= LINE_ID_FOREIGN_LEN) {
      snprintf(hashed, sizeof hashed, "%s", FOREIGN_LINE_ID);
    } else {
      kvnr_hash_line_id(id, hashed);
    }
    // Byte 0 is 1 for "set"; id and hashed then fill LINE_ID_SIZE bytes each, 45 bytes in all,
    // which must fit TR069_IND_DATA_SIZE.
    uint8_t data[TR069_IND_DATA_SIZE] = {1};
    memcpy(data + 1, id, sizeof id);
    memcpy(data + 1 + LINE_ID_SIZE, hashed, sizeof hashed);
    tr069_sender()->pfnIndication(TR069_IND_LINE_ID, data, ptTr069->bVlId);
  } else {
    indicate(TR069_IND_LINE_ID, {0});
  }

  uint8_t category = 0;
  if (ptTr069->boSessionCategorySet != 0) {
    char value[CATEGORY_SIZE];
    tr069_model_value(docDataModel, SESSION_CATEGORY, value, sizeof value);
    category = tr069_map_session_category(value, kind);
    ptTr069->bSessionCategory = category;
    indicate(TR069_IND_CATEGORY, {category});
  }

  uint8_t code_class = 0;
  switch (kind) {
    case TR069_LINE_BNG_EL:
      indicate(TR069_IND_LINE_KIND, {0});
      indicate(TR069_IND_STATUS, {1, 0});
      code_class = check_provisioning_code();
      tr069_report_provisioning_result(code_class);
      break;
    case TR069_LINE_BNG_OPTOUT:
      indicate(TR069_IND_STATUS, {1, 0});
      indicate(TR069_IND_RESULT, {0, 4});
      indicate(TR069_IND_LINE_KIND, {0});
      // This kind sends its own fixed result and skips tr069_report_provisioning_result, so
      // tVoipConf.boValid is not cleared here.
      code_class = check_provisioning_code();
      if (code_class != 0) send_telefon_numbers_to_menu();
      break;
    case TR069_LINE_BNG_UNKNOWN:
      indicate(TR069_IND_STATUS, {1, 0});
      indicate(TR069_IND_LINE_KIND, {3});
      code_class = check_provisioning_code();
      tr069_report_provisioning_result(code_class);
      break;
    case TR069_LINE_NON_BNG:
      indicate(TR069_IND_STATUS, {1, 0});
      indicate(TR069_IND_RESULT, {0, 1});
      indicate(TR069_IND_LINE_KIND, {2});
      done(kind, 0, category);
      return 0;
    case TR069_LINE_ERROR_BACKEND:
      indicate(TR069_IND_STATUS, {0, 13});
      indicate(TR069_IND_RESULT, {0, 0});
      done(kind, 0, category);
      return 0;
    default:
      indicate(TR069_IND_STATUS, {0, 3});
      indicate(TR069_IND_RESULT, {0, 0});
      done(TR069_LINE_NONE, 0, category);
      return 0;
  }
  done(kind, code_class, category);
  // Returns 1 only for a pending VoIP request with class 1..4; class 5 with a pending request
  // returns 0.
  return ptTr069->boVoipReqPending != 0 && code_class != 0 && code_class != 5 && code_class != 6 ? 1 : 0;
}

uint8_t tr069_voip_conf_destination() {
  // A request naming a test, or naming neither a test nor a service slot, goes to test_ctrl.
  return ptTr069->bVoipReqTest == NO_TEST && ptTr069->bVoipReqService != NO_SERVICE ? IPC_SV_CTRL : IPC_TEST_CTRL;
}

void tr069_send_conf_resp_msg(uint8_t bDestination) {
  const bool service = bDestination == IPC_SV_CTRL;
  // The answer names only the side it goes to: the request's service slot with NO_TEST, or
  // NO_SERVICE with the request's test.
  tr069_sender()->pfnVoipConfResp(bDestination, service ? ptTr069->bVoipReqService : NO_SERVICE,
                                  service ? NO_TEST : ptTr069->bVoipReqTest, &ptTr069->tVoipConf);
}
