// The provisioning evaluation: code classes, line kinds, categories, the reports through the
// sender seam and the VoIP record.
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/str_func.h"
#include "kerdosem/source/process_table.h"
#include "tr069/tr069_fixture.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_provisioning.h"
#include "tr069/tr069_rpc.h"

namespace {

#define NP "Device.Services.VoiceService.1.NetworkProfile.1."

class Tr069Provisioning : public Tr069Test {
 protected:
  void SetUp() override {
    Tr069Test::SetUp();
    // Every test starts with the session's line set to 3, which is why each report below carries 3
    // in its second value, as in "done 1 3 ...".
    ptTr069->bVlId = 3;
  }
  void set(const std::string &name, const std::string &value) {
    // An ASSERT in a void helper ends only this helper and not the calling test; the streamed name
    // shows which parameter the model refused.
    ASSERT_EQ(tr069_model_set(docDataModel, name.c_str(), value.c_str()), 0) << name;
  }
  void add_lines(int n) {
    for (int i = 0; i < n; ++i) {
      // Fault starts at -1, so a response that never sets it fails the assertion below; each call
      // adds one Line instance, numbered 1, 2, ... in call order.
      int fault = -1;
      char *doc = xmlAddObjectResponse(
          docDataModel,
          acs("<cwmp:AddObject><ObjectName>" NP "Line.</ObjectName><ParameterKey/></cwmp:AddObject>").c_str(), &fault);
      // The response document is freed before the assertion, so a failing assertion, which leaves
      // the helper, cannot skip the free.
      tr069_free_document(doc);
      ASSERT_EQ(fault, 0);
    }
  }
  // What was sent, one line each: "ind<event> <bytes or texts>" or "done <success> <vl> <kind> <class> <category>".
  static std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const SENT &s : sent) {
      // The payload is read both as raw bytes (d) and as text (t); the text branches rely on a NUL
      // inside the data to end each string.
      const auto *d = s.data.data();
      const char *t = reinterpret_cast<const char *>(d);
      std::string line;
      if (s.what == "done") {
        line = "done " + std::to_string(s.a) + " " + std::to_string(s.b) + " " + std::to_string(s.c) + " " +
               std::to_string(s.d) + " " + std::to_string(s.e);
      } else if (s.what != "ind") {
        line = s.what;
      } else if (s.event == TR069_IND_STATUS || s.event == TR069_IND_RESULT) {
        // Status and result reports carry two bytes, printed as "ind0 1,0".
        line = "ind" + std::to_string(s.event) + " " + std::to_string(d[0]) + "," + std::to_string(d[1]);
      } else if (s.event == TR069_IND_NUMBER) {
        // A number report holds the line index in byte 0 and the number text from byte 1 on, so
        // "ind3 1 0405678" is the second line.
        line = "ind3 " + std::to_string(d[0]) + " " + std::string(t + 1);
      } else if (s.event == TR069_IND_STUN || s.event == TR069_IND_PROXY) {
        line = "ind" + std::to_string(s.event) + " " + std::string(t);
      } else if (s.event == TR069_IND_LINE_ID && d[0] == 1) {
        // A line id report with flag 1 has the id from byte 1 and the hash from byte 23, so the id
        // has room for at most 21 characters and a terminator; any other report prints byte 0
        // only, e.g. "ind9 0" when no id is given.
        line = "ind9 1 " + std::string(t + 1) + " " + std::string(t + 23);
      } else {
        line = "ind" + std::to_string(s.event) + " " + std::to_string(d[0]);
      }
      out.push_back(line);
    }
    return out;
  }
};

using LINES = std::vector<std::string>;

TEST_F(Tr069Provisioning, CodeClasses) {
  const struct {
    const char *code;
    uint8_t cls;
  } cases[] = {
      {"000.044.004.000", 1}, {"000.044.002.000", 2},
      {"000.004.004.000", 3}, {"000.004.002.000", 4},
      {"000.001.001.100", 6}, {"000.001.001.000", 5},
      {"000.000.000.999", 6}, {"000.001.001.999", 6},
      {"000.000.000.000", 0}, {"", 0},
      {"000.04", 0},          {"000.014.004.000", 3},
  };
  for (const auto &c : cases) {
    set("Device.DeviceInfo.ProvisioningCode", c.code);
    EXPECT_EQ(check_provisioning_code(), c.cls) << c.code;
  }
}

TEST_F(Tr069Provisioning, LineKindsAndCategories) {
  const struct {
    const char *info;
    uint8_t kind;
  } kinds[] = {{"BNG-EL", 0}, {"BNG-OPTOUT", 1}, {"BNG-UNKNOWN", 3}, {"NON-BNG", 4}, {"ERROR-BACKEND", 5},
               {"bng-el", 2}, {"", 2},           {"BNG-ELX", 2}};
  // check_line_info reads the parameter only while boLineInfoSet is 1. "bng-el", "" and "BNG-ELX"
  // all give kind 2, so the match is exact and case-sensitive.
  ptTr069->boLineInfoSet = 1;
  for (const auto &k : kinds) {
    set("Device.ManagementServer.X_V-STREAM-DE_LineInfo", k.info);
    EXPECT_EQ(check_line_info(), k.kind) << k.info;
  }
  ptTr069->boLineInfoSet = 0;  // not set in this session: no kind
  set("Device.ManagementServer.X_V-STREAM-DE_LineInfo", "BNG-EL");
  EXPECT_EQ(check_line_info(), TR069_LINE_NONE);

  const struct {
    const char *value;
    uint8_t kind;
    uint8_t category;
  } categories[] = {{"1", 0, 1},   {"4", 0, 4},  {"5", 0, 5}, {"5", 1, 6}, {"5", 3, 5}, {"6", 0, 7},    {"9", 0, 10},
                    {"10", 0, 12}, {"11", 0, 0}, {"0", 0, 0}, {"", 0, 0},  {"x", 0, 0}, {"105", 0, 12}, {"-1", 0, 0}};
  // The category depends on the line kind as well: "5" gives 5 for kinds 0 and 3 but 6 for kind 1.
  // "0", "11", "-1", "x" and "" give 0.
  for (const auto &c : categories) {
    EXPECT_EQ(tr069_map_session_category(c.value, c.kind), c.category) << c.value << " kind " << int(c.kind);
  }
}

TEST_F(Tr069Provisioning, TelephoneNumbers) {
  const struct {
    const char *uri;
    std::size_t size;
    int rc;
    const char *number;
  } cases[] = {
      {"sip:0301234@x", 50, 1, "0301234"},   {"0301234", 50, 1, "0301234"}, {"0301234@voip.example", 50, 1, "0301234"},
      {"<sip:0301234@x>", 50, 1, "0301234"}, {"sip:@x", 50, 0, ""},         {"", 50, 0, ""},
      {"sip:0123456789", 5, 1, "0123"},
  };
  for (const auto &c : cases) {
    // The buffer starts as "junk", so an expected "" proves the function also clears it when it
    // returns 0.
    char number[64] = "junk";
    // With size 5 only four digits and the terminator fit, so "sip:0123456789" yields "0123" and
    // still returns 1.
    EXPECT_EQ(extract_telnumber_from_uri(c.uri, number, c.size), c.rc) << c.uri;
    EXPECT_STREQ(number, c.number) << c.uri;
  }
  char number[8] = "junk";
  // For a null URI only the return value is checked.
  EXPECT_EQ(extract_telnumber_from_uri(nullptr, number, sizeof number), 0);
}

TEST_F(Tr069Provisioning, BngElWithVoipData) {
  add_lines(2);
  set("Device.ManagementServer.X_V-STREAM-DE_LineInfo", "BNG-EL");
  set("Device.ManagementServer.X_VARONET-DE_LineID", "DEU.KVNR.123456");
  set("Device.ManagementServer.X_VARONET-DE_SessionCategory", "10");
  set("Device.DeviceInfo.ProvisioningCode", "000.044.004.000");
  set(NP "SIPLine.1.URI", "sip:0301234@x");
  set(NP "SIPLine.2.URI", "0405678");
  // The evaluation reads line info, line id and category only while their set flags are 1, so all
  // three are raised to use the values written above.
  ptTr069->boLineInfoSet = ptTr069->boLineIdSet = ptTr069->boSessionCategorySet = 1;
  ptTr069->boVoipReqPending = 1;

  // It returns 1 here, where a VoIP request is pending and class 1 has numbers on both lines.
  EXPECT_EQ(tr069_evaluate_provisioning(), 1);
  char hashed[KVNR_HASH_SIZE];
  kvnr_hash_line_id("DEU.KVNR.123456", hashed);
  const LINES expected = {"ind9 1 DEU.KVNR.123456 " + std::string(hashed),
                          "ind8 12",
                          "ind2 0",
                          "ind0 1,0",
                          "ind4 stun.tr069.invalid",
                          "ind5 sip.tr069.invalid",
                          "ind1 1,0",
                          "ind3 0 0301234",
                          "ind3 1 0405678",
                          "done 1 3 0 1 12"};
  EXPECT_EQ(summary(), expected);
  EXPECT_EQ(ptTr069->bSessionCategory, 12);
  for (const SENT &s : sent) EXPECT_EQ(s.b, 3) << s.what;  // the session's line
  // Only the bytes an indication names are set.
  ASSERT_EQ(sent[3].data.size(), TR069_IND_DATA_SIZE);
  EXPECT_EQ(std::vector<uint8_t>(sent[3].data.begin() + 2, sent[3].data.end()),
            std::vector<uint8_t>(TR069_IND_DATA_SIZE - 2, 0));
}

TEST_F(Tr069Provisioning, EvaluationByLineKind) {
  const struct {
    const char *info;
    const char *code;
    const char *category;  // nullptr: not set
    LINES expected;
    int reply;  // with a VoIP request waiting
  } cases[] = {
      {"NON-BNG", "000.044.004.000", nullptr, {"ind9 0", "ind0 1,0", "ind1 0,1", "ind2 2", "done 1 3 4 0 0"}, 0},
      {"ERROR-BACKEND", "000.044.004.000", "3", {"ind9 0", "ind8 3", "ind0 0,13", "ind1 0,0", "done 1 3 5 0 3"}, 0},
      {"", "000.044.004.000", nullptr, {"ind9 0", "ind0 0,3", "ind1 0,0", "done 1 3 2 0 0"}, 0},
      // Category 5 reads as 6 on an opt-out line; numbers only with a class.
      {"BNG-OPTOUT",
       "000.001.001.000",
       "5",
       {"ind9 0", "ind8 6", "ind0 1,0", "ind1 0,4", "ind2 0", "done 1 3 1 5 6"},
       0},
      {"BNG-OPTOUT", "000.000.000.000", nullptr, {"ind9 0", "ind0 1,0", "ind1 0,4", "ind2 0", "done 1 3 1 0 0"}, 0},
      {"BNG-UNKNOWN", "000.044.002.000", nullptr, {"ind9 0", "ind0 1,0", "ind2 3", "ind1 0,3", "done 1 3 3 2 0"}, 1},
      {"BNG-EL", "000.001.001.000", nullptr, {"ind9 0", "ind2 0", "ind0 1,0", "ind1 0,6", "done 1 3 0 5 0"}, 0},
      {"BNG-EL", "000.000.000.999", nullptr, {"ind9 0", "ind2 0", "ind0 1,0", "ind1 0,7", "done 1 3 0 6 0"}, 0},
      {"BNG-EL", "000.000.000.000", nullptr, {"ind9 0", "ind2 0", "ind0 1,0", "ind1 0,8", "done 1 3 0 0 0"}, 0},
      // Class 1 without a usable line 1: no VoIP data.
      {"BNG-EL", "000.044.004.000", nullptr, {"ind9 0", "ind2 0", "ind0 1,0", "ind1 0,1", "done 1 3 0 1 0"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.info) + " " + c.code);
    // The model is rebuilt and sent is emptied for every case, so each expected list holds only
    // that case's reports; the ptTr069 flags are set again in each round.
    ASSERT_EQ(initDataModel(), 0);
    sent.clear();
    set("Device.ManagementServer.X_V-STREAM-DE_LineInfo", c.info);
    set("Device.DeviceInfo.ProvisioningCode", c.code);
    ptTr069->boLineInfoSet = 1;
    ptTr069->boLineIdSet = 0;
    ptTr069->boSessionCategorySet = c.category != nullptr;
    if (c.category != nullptr) set("Device.ManagementServer.X_VARONET-DE_SessionCategory", c.category);
    // boValid is forced to 1 before every case, so each case shows whether the evaluation
    // withdraws the VoIP data.
    ptTr069->tVoipConf.boValid = 1;
    ptTr069->boVoipReqPending = 1;
    // Only the BNG-UNKNOWN class 2 case and the final class 1 case expect a return of 1.
    EXPECT_EQ(tr069_evaluate_provisioning(), c.reply);
    EXPECT_EQ(summary(), c.expected);
  }
  // Classes 2 to 4 and class 1 without data take the VoIP data back.
  EXPECT_EQ(ptTr069->tVoipConf.boValid, 0);
}

TEST_F(Tr069Provisioning, ForeignLineIds) {
  const struct {
    const char *id;
    const char *reported;
    bool foreign;
  } cases[] = {
      {"DEU.KVNR.1234567890", "DEU.KVNR.1234567890", false},        // 19 characters
      {"DEU.KVNR.12345678901", "DEU.KVNR.12345678901", true},       // 20
      {"DEU.KVNR.123456789012345", "DEU.KVNR.123456789012", true},  // read as 21 at most
      {"AUT.KVNR.1", "AUT.KVNR.1", true},
      {"", "", true},
  };
  // boLineIdSet stays 1 in every round, so the line id report is always the first entry sent, and
  // that entry is all this test checks.
  ptTr069->boLineIdSet = 1;
  for (const auto &c : cases) {
    sent.clear();
    set("Device.ManagementServer.X_VARONET-DE_LineID", c.id);
    tr069_evaluate_provisioning();
    char hashed[KVNR_HASH_SIZE];
    kvnr_hash_line_id(c.reported, hashed);
    ASSERT_FALSE(sent.empty());
    // A DEU.KVNR id of 19 characters is reported with its hash; a longer id, another prefix or an
    // empty id is reported with the literal "Fremdcarrier" in place of the hash.
    EXPECT_EQ(summary()[0], "ind9 1 " + std::string(c.reported) + " " + (c.foreign ? "Fremdcarrier" : hashed)) << c.id;
  }
}

TEST_F(Tr069Provisioning, VoipRecordOfTwoLines) {
  add_lines(3);
  set(NP "SIPLine.1.URI", "sip:0301234@voip.example");
  set(NP "SIPLine.1.AuthUserName", "user-1");
  set(NP "SIPLine.1.AuthPassword", "pw-1");
  set(NP "SIPLine.2.URI", "sip:0405678@voip.example");
  set(NP "SIPLine.2.AuthUserName", std::string(70, 'u'));  // cut to 64
  set(NP "SIPLine.3.URI", "sip:0509999@voip.example");
  set(NP "SIPLine.3.AuthUserName", "user-3");
  set(NP "Line.3.Enable", "Disabled");
  set(NP "SIP.ProxyServer", "proxy.example");
  set(NP "STUNServer", "stun.example");
  prepare_data_for_voip_conf_response();

  // The record as the receivers read it, put together from its offsets.
  std::vector<uint8_t> want(2091, 0);
  auto put = [&want](std::size_t at, const std::string &s) { memcpy(want.data() + at, s.data(), s.size()); };
  want[0] = 1;
  want[1] = 1;
  put(2, "sip:0301234@voip.example");
  put(67, "user-1");
  put(132, "pw-1");
  want[197] = 1;
  put(198, "sip:0405678@voip.example");
  put(263, std::string(64, 'u'));
  put(1961, "proxy.example");
  put(2026, "stun.example");
  // The whole struct is compared byte for byte, so every byte outside the named fields, padding
  // included, must be zero.
  const auto *rec = reinterpret_cast<const uint8_t *>(&ptTr069->tVoipConf);
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + sizeof ptTr069->tVoipConf), want);

  // Answered to the requester: sv_ctrl for a service slot, else the test.
  const struct {
    uint8_t service, test, dest, b6, b7;
  } requests[] = {{5, 110, IPC_SV_CTRL, 5, 110}, {38, 7, IPC_TEST_CTRL, 38, 7}, {38, 110, IPC_TEST_CTRL, 38, 110}};
  for (const auto &r : requests) {
    sent.clear();
    ptTr069->bVoipReqService = r.service;
    ptTr069->bVoipReqTest = r.test;
    tr069_send_conf_resp_msg(tr069_voip_conf_destination());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].what, "voip");
    EXPECT_EQ(sent[0].a, r.dest);
    EXPECT_EQ(sent[0].b, r.b6);
    EXPECT_EQ(sent[0].c, r.b7);
    EXPECT_EQ(sent[0].data, want);
  }

  // No proxy: not valid.
  set(NP "SIP.ProxyServer", "");
  // An empty proxy makes the record invalid, and so does a disabled profile even after the proxy
  // is restored.
  prepare_data_for_voip_conf_response();
  EXPECT_EQ(ptTr069->tVoipConf.boValid, 0);
  set(NP "SIP.ProxyServer", "proxy.example");
  set(NP "Enable", "Disabled");
  prepare_data_for_voip_conf_response();
  EXPECT_EQ(ptTr069->tVoipConf.boValid, 0);
}

TEST_F(Tr069Provisioning, NumbersOfTheRemainingLines) {
  add_lines(3);
  set(NP "SIPLine.1.URI", "sip:111@x");
  set(NP "SIPLine.3.URI", "sip:333@x");
  int fault = -1;
  char *doc = xmlDeleteObjectResponse(
      docDataModel,
      acs("<cwmp:DeleteObject><ObjectName>" NP "Line.2.</ObjectName><ParameterKey/></cwmp:DeleteObject>").c_str(),
      &fault);
  tr069_free_document(doc);
  ASSERT_EQ(fault, 0);
  send_telefon_numbers_to_menu();
  EXPECT_EQ(summary(), (LINES{"ind3 0 111", "ind3 1 333"}));
}

TEST_F(Tr069Provisioning, AcsSwitchesTr069Off) {
  // Sending the configuration sets the first lock byte and sends exactly one 271-byte conf item.
  tr069_send_configuration_to_menu();
  EXPECT_EQ(ptTr069->tConf.tTr069Lock[0], 1);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> item(271, 0);
  item[1] = 34;  // the item id, most significant byte first
  // Byte 2 carries 1, the same value that tTr069Lock[0] holds after the call.
  item[2] = 1;
  EXPECT_EQ(sent[0].what, "conf");
  EXPECT_EQ(sent[0].data, item);
}

}  // namespace
