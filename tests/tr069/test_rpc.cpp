// The responses to the ACS's requests, checked with xmllint.
#include <string>

#include "tr069/tr069_fixture.h"
#include "tr069/tr069_inform.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_rpc.h"

namespace {

#define NP "Device.Services.VoiceService.1.NetworkProfile.1."
// XPaths into the CWMP fault detail, which carries the 9xxx code and its text.
const char *const FAULT_CODE = "//Body/Fault/detail/Fault/FaultCode";
const char *const FAULT_STRING = "//Body/Fault/detail/Fault/FaultString";

class Tr069Rpc : public Tr069Test {
 protected:
  // The fault and the request's cwmp:ID.
  void expect_fault(const std::string &doc, int fault, int code, const std::string &text,
                    const std::string &id = "acs-17") {
    EXPECT_EQ(fault, code) << doc;
    // Both fault levels are checked. The SOAP fault is always "Client" and "CWMP fault", while the
    // detail carries the code and text. The header ID echoes the request's, and "acs-17" is what
    // the request helpers here send by default, as the plain gpv call below shows.
    const std::vector<std::string> expected = {std::to_string(code), text, "Client", "CWMP fault", id};
    EXPECT_EQ(
        texts(doc, {FAULT_CODE, FAULT_STRING, "//Body/Fault/faultcode", "//Body/Fault/faultstring", "//Header/ID"}),
        expected)
        << doc;
  }
};

TEST_F(Tr069Rpc, HardwareVersionFollowsTheConfiguration) {
  ptTr069->tConf.tDeviceConfig.bHwRevision = 7;
  ptTr069->tConf.tDeviceConfig.bModelId = 58;
  // updateDeviceDependedData copies the configuration into the model, so it must run before the
  // request: revision 7 then reads as "1.7".
  ASSERT_EQ(updateDeviceDependedData(docDataModel), 0);
  int fault = -1;
  const std::string doc = build(xmlGetParameterValuesResponse,
                                gpv({"Device.DeviceInfo.HardwareVersion", "Device.DeviceInfo.ModelName",
                                     "Device.DeviceInfo.", "Device.ManagementServer.PeriodicInformInterval"}),
                                &fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(text(doc, "//Header/ID"), "acs-17");
  // Four names give four entries, because the object name "Device.DeviceInfo." yields a single
  // entry and is not expanded into its children.
  EXPECT_EQ(text(doc, "//ParameterList/@arrayType"), "cwmp:ParameterValueStruct[4]");
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.DeviceInfo.HardwareVersion']/Value"), "1.7");
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.DeviceInfo.ModelName']/Value"), "ZELVO716");
  // The value's type attribute follows the parameter's type, xsd:string here and xsd:unsignedInt
  // for the interval.
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.DeviceInfo.HardwareVersion']/Value/@type"), "xsd:string");
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.ManagementServer.PeriodicInformInterval']/Value/@type"),
            "xsd:unsignedInt");
  // An object name: one entry, empty value and type.
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.DeviceInfo.']/Value"), "");
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.DeviceInfo.']/Value/@type"), "");
}

TEST_F(Tr069Rpc, AnUnknownNameGivesNoPartialList) {
  int fault = -1;
  const std::string doc = build(xmlGetParameterValuesResponse,
                                gpv({"Device.DeviceInfo.HardwareVersion", "Device.DeviceInfo.Colour"}), &fault);
  // One unknown name faults the whole request with 9005, even though the other name is valid.
  expect_fault(doc, fault, 9005, "Invalid parameter name");
  EXPECT_EQ(count(doc, "//ParameterValueStruct"), 0);
}

TEST_F(Tr069Rpc, PasswordsReadBackEmpty) {
  int fault = -1;
  build(xmlAddObjectResponse, add_object(NP "Line."), &fault);
  build(xmlSetParameterValuesResponse,
        spv({{NP "SIPLine.1.AuthPassword", "xsd:string", "sip-secret"},
             {"Device.PPP.Interface.1.Password", "xsd:string", "ppp-secret"}}),
        &fault);
  ASSERT_EQ(fault, 0);
  ASSERT_EQ(model(NP "SIPLine.1.AuthPassword"), "sip-secret");
  // The connection request password is not empty, so the find below proves it was left out of the
  // response.
  ASSERT_NE(model("Device.ManagementServer.ConnectionRequestPassword"), "");
  const std::string doc =
      build(xmlGetParameterValuesResponse,
            gpv({"Device.ManagementServer.ConnectionRequestPassword", "Device.PPP.Interface.1.Password",
                 NP "SIPLine.1.AuthPassword", "Device.PPP.Interface.1.Username"}),
            &fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(count(doc, "//ParameterValueStruct"), 4);
  // xpath joins the text of all Value nodes; only the username has text, so all three passwords go
  // out empty while the model keeps them.
  EXPECT_EQ(xpath(doc, "//ParameterValueStruct/Value/text()"), "setup@tr069.invalid");
  EXPECT_EQ(doc.find("secret"), std::string::npos);
  EXPECT_EQ(doc.find(model("Device.ManagementServer.ConnectionRequestPassword")), std::string::npos);
}

TEST_F(Tr069Rpc, RequestFrameFaults) {
  // Faults before any parameter is touched. No envelope or broken XML gives 9002, and an empty
  // cwmp:ID gives 9003 with an empty ID. Missing nodes give 9003 with the request's ID. Objects
  // outside the lines (PPP) give 9002. Unknown objects or instances give 9005, including Line.3
  // while no line exists.
  const struct {
    TR069_BUILDER builder;
    std::string answer;
    int code;
    const char *text;
    const char *id;
  } cases[] = {
      {xmlGetParameterValuesResponse, "HTTP/1.1 200 OK\r\n\r\n", 9002, "Internal error", ""},
      {xmlGetParameterValuesResponse, "<SOAP-ENV:Envelope><broken", 9002, "Internal error", ""},
      {xmlGetParameterValuesResponse, gpv({"Device.Time.NTPServer1"}, ""), 9003, "Content of cwmp:ID is empty", ""},
      {xmlAddObjectResponse, acs("<cwmp:AddObject/>", ""), 9003, "Content of cwmp:ID is empty", ""},
      {xmlDeleteObjectResponse, acs("<cwmp:DeleteObject/>", ""), 9003, "Content of cwmp:ID is empty", ""},
      {xmlGetParameterValuesResponse, acs("<cwmp:GetParameterValues/>"), 9003, "Node ParameterNames not available",
       "acs-17"},
      {xmlGetParameterValuesResponse, gpv({}), 9003, "No ParameterNames available", "acs-17"},
      {xmlGetParameterValuesResponse, gpv({""}), 9003, "No ParameterNames available", "acs-17"},
      // Every fault of SetParameterValues carries 9003.
      {xmlSetParameterValuesResponse, "no envelope", 9003, "Internal error", ""},
      {xmlSetParameterValuesResponse, spv({}), 9003, "Invalid arguments", "acs-17"},
      {xmlAddObjectResponse, acs("<cwmp:AddObject><ParameterKey/></cwmp:AddObject>"), 9003,
       "Node ObjectName not available", "acs-17"},
      {xmlAddObjectResponse, acs("<cwmp:AddObject><ObjectName>" NP "Line.</ObjectName></cwmp:AddObject>"), 9003,
       "Node ParameterKey not available", "acs-17"},
      {xmlDeleteObjectResponse, acs("<cwmp:DeleteObject><ParameterKey/></cwmp:DeleteObject>"), 9003,
       "Node ObjectName not available", "acs-17"},
      {xmlAddObjectResponse, add_object("Device.PPP.Interface."), 9002, "Internal error", "acs-17"},
      {xmlAddObjectResponse, add_object(NP "Trunk."), 9005, "Invalid parameter name", "acs-17"},
      {xmlDeleteObjectResponse, delete_object("Device.PPP.Interface.1."), 9002, "Internal error", "acs-17"},
      {xmlDeleteObjectResponse, delete_object(NP "Line.0."), 9005, "Invalid parameter name", "acs-17"},
      {xmlDeleteObjectResponse, delete_object(NP "Line.3."), 9005, "Invalid parameter name", "acs-17"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    int fault = -1;
    const std::string doc = build(c.builder, c.answer, &fault);
    expect_fault(doc, fault, c.code, c.text, c.id);
  }
  // Without a cwmp:ID the response goes out with an empty one.
  int fault = -1;
  // With nullptr the request carries no cwmp:ID element, yet it is answered without a fault.
  const std::string doc = build(xmlGetParameterValuesResponse, gpv({"Device.Time.NTPServer1"}, nullptr), &fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(text(doc, "//ParameterValueStruct/Value"), "ntp.tr069.invalid");
  // The response still holds exactly one Header/ID, and it is empty.
  EXPECT_EQ(count(doc, "//Header/ID"), 1);
  EXPECT_EQ(text(doc, "//Header/ID"), "");
}

TEST_F(Tr069Rpc, MethodListAndUnsupportedMethod) {
  int fault = -1;
  std::string doc = build(xmlGetRpcMethodsResponse, acs("<cwmp:GetRPCMethods/>", "m-1"), &fault);
  EXPECT_EQ(fault, 0);
  // Six methods in this fixed order, and the arrayType count matches them.
  EXPECT_EQ(xpath(doc, "//MethodList/string/text()"),
            "GetRPCMethods\nSetParameterValues\nGetParameterValues\nGetParameterNames\nAddObject\nDeleteObject");
  EXPECT_EQ(text(doc, "//MethodList/@arrayType"), "cwmp:string[6]");
  EXPECT_EQ(text(doc, "//Header/ID"), "m-1");
  // The echoed ID is marked mustUnderstand="1".
  EXPECT_EQ(text(doc, "//Header/ID/@mustUnderstand"), "1");

  // The fault text takes the method name from a1cRpcMethodName, not from the request.
  strcpy(ptTr069->a1cRpcMethodName, "Reboot");
  doc = build(xmlRpcMethodNotSupported, acs("<cwmp:Reboot><CommandKey/></cwmp:Reboot>", "m-2"), &fault);
  expect_fault(doc, fault, 9000, "Method Reboot not supported", "m-2");
  // An answer without an envelope is answered the same way.
  ptTr069->a1cRpcMethodName[0] = '\0';
  // An empty name leaves two spaces in "Method  not supported", and with no envelope the ID is
  // empty.
  doc = build(xmlRpcMethodNotSupported, "HTTP/1.1 200 OK\r\n\r\n", &fault);
  expect_fault(doc, fault, 9000, "Method  not supported", "");
}

TEST_F(Tr069Rpc, SetWritesTheValidAndReportsTheRest) {
  int fault = -1;
  const std::string doc = build(xmlSetParameterValuesResponse,
                                spv({{"Device.PPP.Interface.1.ConnectionTrigger", "xsd:string", "AlwaysOn"},
                                     {"Device.ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", "300"},
                                     {"Device.DeviceInfo.SerialNumber", "xsd:string", "1"}}),
                                &fault);
  // Only the third parameter is not writable: the outer fault is 9003 with a single
  // SetParameterValuesFault of 9008 naming SerialNumber.
  expect_fault(doc, fault, 9003, "Invalid arguments");
  EXPECT_EQ(count(doc, "//Fault/detail/Fault/SetParameterValuesFault"), 1);
  EXPECT_EQ(text(doc, "//SetParameterValuesFault/ParameterName"), "Device.DeviceInfo.SerialNumber");
  EXPECT_EQ(text(doc, "//SetParameterValuesFault/FaultCode"), "9008");
  EXPECT_EQ(text(doc, "//SetParameterValuesFault/FaultString"), "Attempt to set a non-writable parameter");
  // Without a namespace of its own, as the ACS expects.
  EXPECT_EQ(text(doc, "namespace-uri(//SetParameterValuesFault)"), "");
  // The two valid parameters are still written despite the fault, while SerialNumber keeps its
  // fixture value "2656".
  EXPECT_EQ(model("Device.PPP.Interface.1.ConnectionTrigger"), "AlwaysOn");
  EXPECT_EQ(model("Device.ManagementServer.PeriodicInformInterval"), "300");
  EXPECT_EQ(model("Device.DeviceInfo.SerialNumber"), "2656");

  const std::string ok = build(xmlSetParameterValuesResponse,
                               spv({{"Device.ManagementServer.PeriodicInformEnable", "xsd:boolean", "1"}}), &fault);
  EXPECT_EQ(fault, 0);
  // A set with no fault answers Status 0 and echoes the ID.
  EXPECT_EQ(text(ok, "//SetParameterValuesResponse/Status"), "0");
  EXPECT_EQ(text(ok, "//Header/ID"), "acs-17");
}

TEST_F(Tr069Rpc, ValuesAreCheckedByType) {
  const std::string pc = "Device.DeviceInfo.ProvisioningCode";
  const std::string interval = "Device.ManagementServer.PeriodicInformInterval";
  const std::string enable = "Device.ManagementServer.PeriodicInformEnable";
  // Every rejected value gives the outer 9003 "Invalid arguments", with an inner 9007 (value),
  // 9006 (type), 9005 (name) or 9008 (not writable). Boolean takes "1" and "false" but not "True".
  // 4294967295 (2^32 − 1) passes while 4294967296 and "-1" fail, and "180s" is accepted. A
  // provisioning code of 14 or 16 characters is refused and one of 15 is taken.
  const struct {
    std::string name, type, value;
    int code;  // 0: written
    std::string text;
  } cases[] = {
      {enable, "xsd:boolean", "True", 9007, "Invalid parameter value: True"},
      {enable, "xsd:boolean", "1", 0, ""},
      {enable, "xsd:boolean", "false", 0, ""},
      {enable, "xsd:boolean", "", 9007, "Invalid parameter value: "},
      {interval, "xsd:unsignedInt", "", 9007, "Empty string not allowed"},
      {interval, "xsd:unsignedInt", "abc", 9007, "Wrong number format: abc"},
      {interval, "xsd:unsignedInt", "4294967296", 9007, "Wrong number format: 4294967296"},
      {interval, "xsd:unsignedInt", "-1", 9007, "Wrong number format: -1"},
      {interval, "xsd:unsignedInt", "4294967295", 0, ""},
      {interval, "xsd:unsignedInt", "180s", 0, ""},
      {interval, "xsd:int", "5", 9006, "Invalid parameter type: xsd:int"},
      {interval, "", "5", 9006, "Invalid parameter type: "},
      {pc, "xsd:string", "000.044.004.00", 9007, "Wrong format: 000.044.004.00"},
      {pc, "xsd:string", "000.044.004.0000", 9007, "Wrong format: 000.044.004.0000"},
      {pc, "xsd:string", "000.044.004.000", 0, ""},
      {"Device.ManagementServer.", "xsd:string", "x", 9005, "Invalid parameter name"},
      {"Device.ManagementServer.Colour", "xsd:string", "x", 9005, "Invalid parameter name"},
      {"", "xsd:string", "x", 9005, "Invalid parameter name"},
      {"Device.PPP.Interface.1.Enable", "xsd:boolean", "0", 9008, "Attempt to set a non-writable parameter"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    int fault = -1;
    // The value is read first so a failed set can be shown to leave it unchanged; the empty name
    // is not looked up, since it cannot be read back.
    const std::string before = c.name.empty() ? "" : model(c.name);
    const std::string doc = build(xmlSetParameterValuesResponse, spv({{c.name, c.type, c.value}}), &fault);
    if (c.code == 0) {
      EXPECT_EQ(fault, 0);
      // A written value reads back exactly as it was sent, "180s" included.
      EXPECT_EQ(model(c.name), c.value);
      continue;
    }
    expect_fault(doc, fault, 9003, "Invalid arguments");
    const std::vector<std::string> expected = {c.name, std::to_string(c.code), c.text};
    EXPECT_EQ(texts(doc, {"//SetParameterValuesFault/ParameterName", "//SetParameterValuesFault/FaultCode",
                          "//SetParameterValuesFault/FaultString"}),
              expected);
    if (!c.name.empty()) {
      EXPECT_EQ(model(c.name), before);
    }
  }
}

TEST_F(Tr069Rpc, SettingMarksWhatTheEvaluationReads) {
  int fault = -1;
  build(xmlSetParameterValuesResponse,
        spv({{"Device.ManagementServer.X_V-STREAM-DE_LineInfo", "xsd:string", "BNG-EL"},
             {"Device.ManagementServer.X_VARONET-DE_SessionCategory", "xsd:string", "3"}}),
        &fault);
  EXPECT_EQ(fault, 0);
  // Each flag follows the parameter written: LineInfo and SessionCategory were set and LineID was
  // not.
  EXPECT_EQ(ptTr069->boLineInfoSet, 1);
  EXPECT_EQ(ptTr069->boLineIdSet, 0);
  EXPECT_EQ(ptTr069->boSessionCategorySet, 1);
  EXPECT_EQ(ptTr069->boDisabledByAcs, 0);
  build(xmlSetParameterValuesResponse,
        spv({{"Device.ManagementServer.X_VARONET-DE_LineID", "xsd:string", "DEU.KVNR.1"},
             {"Device.ManagementServer.URL", "xsd:string", ""}}),
        &fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(ptTr069->boLineIdSet, 1);
  // Writing an empty ManagementServer.URL raises boDisabledByAcs.
  EXPECT_EQ(ptTr069->boDisabledByAcs, 1);
}

TEST_F(Tr069Rpc, AddAndDeleteLines) {
  // A canonical dump of the untouched model, compared again once both lines are deleted.
  const std::string fresh = canonical(dump_model());
  int fault = -1;
  std::string doc = build(xmlAddObjectResponse, add_object(NP "Line."), &fault);
  EXPECT_EQ(fault, 0);
  // The first line gets instance 1, Enable "Enabled" and SIPRef 1, which points at SIPLine 1.
  EXPECT_EQ(text(doc, "//AddObjectResponse/InstanceNumber"), "1");
  EXPECT_EQ(text(doc, "//AddObjectResponse/Status"), "0");
  EXPECT_EQ(model(NP "Line.1.Enable"), "Enabled");
  EXPECT_EQ(model(NP "Line.1.SIPRef"), "1");
  build(xmlSetParameterValuesResponse,
        spv({{NP "SIPLine.1.URI", "xsd:string", "sip:0301234@voip.example"},
             {NP "SIPLine.1.AuthUserName", "xsd:string", "0301234"},
             {NP "Line.1.Enable", "xsd:string", "Disabled"}}),
        &fault);
  ASSERT_EQ(fault, 0);

  doc = build(xmlAddObjectResponse, add_object(NP "Line."), &fault);
  EXPECT_EQ(text(doc, "//AddObjectResponse/InstanceNumber"), "2");
  EXPECT_EQ(model(NP "Line.2.Enable"), "Disabled");
  EXPECT_EQ(model(NP "Line.2.SIPRef"), "2");
  EXPECT_EQ(model(NP "SIPLine.2.URI"), "sip:0301234@voip.example");
  EXPECT_EQ(model(NP "SIPLine.2.AuthUserName"), "0301234");

  doc = build(xmlDeleteObjectResponse, delete_object(NP "Line.2."), &fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(text(doc, "//DeleteObjectResponse/Status"), "0");
  int gone = -1;
  build(xmlGetParameterValuesResponse, gpv({NP "SIPLine.2."}), &gone);
  EXPECT_EQ(gone, 9005);
  build(xmlGetParameterValuesResponse, gpv({NP "Line.2."}), &gone);
  EXPECT_EQ(gone, 9005);
  EXPECT_EQ(model(NP "SIPLine.1.URI"), "sip:0301234@voip.example");

  build(xmlDeleteObjectResponse, delete_object(NP "Line.1."), &fault);
  EXPECT_EQ(fault, 0);
  // Deleting the last line brings the model back to the fresh dump.
  EXPECT_EQ(canonical(dump_model()), fresh);

  // After the templates are back the next instance is 1 again.
  doc = build(xmlAddObjectResponse, add_object(NP "Line."), &fault);
  EXPECT_EQ(text(doc, "//AddObjectResponse/InstanceNumber"), "1");
  // Numbering restarts at 1, and no values are taken over from the deleted lines.
  EXPECT_EQ(model(NP "SIPLine.1.URI"), "");
}

}  // namespace
