// The Inform, the identity the session writes into the model, and the digests against md5sum.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tr069/tr069_fixture.h"
#include "tr069/tr069_inform.h"
#include "tr069/tr069_model.h"

namespace {

// Fixture that pins the device identity and the session addresses, so the model values derived
// from them can be checked exactly.
class Tr069Inform : public Tr069Test {
 protected:
  // Runs the base setup first so that the values set here replace whatever the base configuration
  // put into the session.
  void SetUp() override {
    Tr069Test::SetUp();
    DEVICE_CONFIG_TYPE &dev = ptTr069->tConf.tDeviceConfig;
    // The test below expects hardware revision 4 to show as "1.4" and firmware bytes 2, 14, 3 as
    // "2.14.3". Model id 59 is one the code knows, so product class and model name get filled in.
    dev.bHwRevision = 4;
    dev.bModelId = 59;
    dev.dwSerialNumber = 4711u;
    dev.abFwVersion[0] = 2;
    dev.abFwVersion[1] = 14;
    dev.abFwVersion[2] = 3;
    // IPv4 session with this source address; the connection-request URL is built from it.
    strcpy(ptTr069->a1cCpeIpv4, "10.1.2.3");
    strcpy(ptTr069->a1cAcsUrl, "https://acs.example:7547/cwmp");
    ptTr069->eIpVersion = TR069_IP_V4;
  }
};

TEST_F(Tr069Inform, DigestsMatchMd5sum) {
  const std::string big(2000, 'x');  // more than one 512-byte piece
  // Covers the empty input, a short seed of the kind an Inform ID is made from, and a long input
  // that crosses the piece boundary noted above.
  for (const std::string &bytes : {std::string(""), std::string("InformID:1700000000"), big + "y"}) {
    // The length is passed explicitly, so the input needs no terminator. The heap string that
    // comes back is compared with the md5sum reference.
    char *d = str2md5(bytes.data(), bytes.size());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d), md5sum(bytes));
    free(d);
  }
}

TEST_F(Tr069Inform, SessionWritesTheDeviceIdentity) {
  // Returns 0 on success; every expectation that follows reads model values this call wrote.
  ASSERT_EQ(updateDeviceDependedData(docDataModel), 0);
  EXPECT_EQ(model("Device.DeviceInfo.HardwareVersion"), "1.4");
  EXPECT_EQ(model("Device.DeviceInfo.SoftwareVersion"), "2.14.3");
  EXPECT_EQ(model("Device.DeviceInfo.ProductClass"), "WNK726VG");
  EXPECT_EQ(model("Device.DeviceInfo.ModelName"), "ZELVO726");
  EXPECT_EQ(model("Device.DeviceInfo.SerialNumber"), "4711");
  EXPECT_EQ(model("Device.IP.Interface.2.IPv4Address.1.IPAddress"), "10.1.2.3");
  // The session is IPv4 only, so the IPv6 address stays empty.
  EXPECT_EQ(model("Device.IP.Interface.2.IPv6Address.1.IPAddress"), "");
  EXPECT_EQ(model("Device.ManagementServer.URL"), "https://acs.example:7547/cwmp");
  // The path is "/" plus the MD5 of "ConnectionRequest:<OUI>:<product class>:<serial>", here
  // 0A0B0C, the product class and 4711, so it is fixed for each device.
  const std::string path = "/" + md5sum("ConnectionRequest:0A0B0C:WNK726VG:4711");
  EXPECT_STREQ(ptTr069->a1cConnReqPath, path.c_str());
  // The URL joins the scheme, the IPv4 source address, port 7777 and the hashed path.
  EXPECT_EQ(model("Device.ManagementServer.ConnectionRequestURL"), "http://10.1.2.3:7777" + path);

  // An IPv6 session: the source address in brackets; an unknown model leaves the names empty.
  ptTr069->eIpVersion = TR069_IP_V6;
  // The address is stored in the full, uncompressed form it was given in.
  strcpy(ptTr069->a1cCpeIpv6, "2001:0db8:0000:0000:0000:0000:0000:0017");
  // Model id 60 has no known names, so product class and model name are empty, and the hash seed
  // below gets an empty field between two colons.
  ptTr069->tConf.tDeviceConfig.bModelId = 60;
  updateDeviceDependedData(docDataModel);
  EXPECT_EQ(model("Device.DeviceInfo.ProductClass"), "");
  EXPECT_EQ(model("Device.DeviceInfo.ModelName"), "");
  EXPECT_EQ(model("Device.IP.Interface.2.IPv6Address.1.IPAddress"), "2001:0db8:0000:0000:0000:0000:0000:0017");
  // The IPv6 literal is bracketed so that the colon before the port is not read as part of the
  // address.
  EXPECT_EQ(model("Device.ManagementServer.ConnectionRequestURL"),
            "http://[2001:0db8:0000:0000:0000:0000:0000:0017]:7777/" + md5sum("ConnectionRequest:0A0B0C::4711"));
}

TEST_F(Tr069Inform, FirstSessionInform) {
  // The model must hold the identity before inform reads the parameters from it.
  updateDeviceDependedData(docDataModel);
  // Clearing the flag makes inform create a fresh Inform ID; the test then expects the flag set
  // back to 1.
  ptTr069->boInformIdOk = 0;
  // The ID is the MD5 of "InformID:" plus the seconds value at creation. Taking the clock before
  // and after, and trying every second in between, allows for a tick during the call.
  const time_t t0 = time(nullptr);
  // The -1 sentinel proves that inform itself wrote the fault code.
  int fault = -1;
  const std::string doc = inform(&fault);
  const time_t t1 = time(nullptr);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(ptTr069->boInformIdOk, 1);

  const std::string id = text(doc, "//Header/ID");
  EXPECT_EQ(id, ptTr069->a1cInformId);
  bool matched = false;
  for (time_t t = t0; t <= t1; ++t) matched = matched || id == md5sum("InformID:" + std::to_string(t));
  EXPECT_TRUE(matched) << id;

  // A first session reports BOOTSTRAP, BOOT and VALUE CHANGE in this order; the xpath helper joins
  // the texts with newlines.
  EXPECT_EQ(xpath(doc, "//Inform/Event/EventStruct/EventCode/text()"), "0 BOOTSTRAP\n1 BOOT\n4 VALUE CHANGE");
  // Every EventStruct carries a CommandKey element, even when it is empty.
  EXPECT_EQ(count(doc, "//Inform/Event/EventStruct/CommandKey"), 3);
  // The arrayType attributes must agree with the element counts: 3 events and 11 parameters.
  const std::vector<std::string> head = {
      "cwmp:EventStruct[3]", "Morva GmbH", "0A0B0C", "WNK726VG", "4711", "1", "0", "cwmp:ParameterValueStruct[11]"};
  EXPECT_EQ(texts(doc, {"//Event/@arrayType", "//DeviceId/Manufacturer", "//DeviceId/OUI", "//DeviceId/ProductClass",
                        "//DeviceId/SerialNumber", "//Inform/MaxEnvelopes", "//Inform/RetryCount",
                        "//ParameterList/@arrayType"}),
            head);
  EXPECT_EQ(count(doc, "//ParameterList/ParameterValueStruct"), 11);

  // The credentials are generated per device, so they are read back from the model and spliced
  // into the expected list.
  const std::string user = model("Device.ManagementServer.ConnectionRequestUsername");
  const std::string password = model("Device.ManagementServer.ConnectionRequestPassword");
  const std::string entries =
      "Device.DeviceInfo.RootDataModelVersion=2.4\n"
      "Device.DeviceInfo.HardwareVersion=1.4\n"
      "Device.DeviceInfo.SoftwareVersion=2.14.3\n"
      "Device.DeviceInfo.ModelName=ZELVO726\n"
      "Device.DeviceInfo.ProvisioningCode=000.000.000.000\n"
      "Device.ManagementServer.ParameterKey=\n"
      "Device.ManagementServer.ConnectionRequestURL=" +
      model("Device.ManagementServer.ConnectionRequestURL") +
      "\n"
      "Device.ManagementServer.ConnectionRequestUsername=" +
      user +
      "\n"
      "Device.ManagementServer.ConnectionRequestPassword=" +
      password +
      "\n"
      "Device.ManagementServer.AliasBasedAddressing=true\n"
      "Device.IP.Interface.2.IPv4Address.1.IPAddress=10.1.2.3\n";
  // Rebuilds "name=value" lines in document order, so both the order and the content of the 11
  // entries are checked.
  std::string listed;
  for (int i = 1; i <= 11; ++i) {
    const std::string at = "//ParameterValueStruct[" + std::to_string(i) + "]";
    const std::vector<std::string> nv = texts(doc, {at + "/Name", at + "/Value"});
    listed += nv[0] + "=" + nv[1] + "\n";
  }
  EXPECT_EQ(listed, entries);
  // Only AliasBasedAddressing is checked for the xsd:boolean type.
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.ManagementServer.AliasBasedAddressing']/Value/@type"),
            "xsd:boolean");
  // The ACS learns this device's own credentials here.
  EXPECT_EQ(user.compare(0, 4, "cpe-"), 0);
  // Same shape that test_model checks for the stored credentials: a "cpe-" username and a
  // 32-character password.
  EXPECT_EQ(password.size(), 32u);
}

TEST_F(Tr069Inform, ConnectionRequestSessionOverIpv6) {
  // The connection-request flag makes event 6 the only event, in place of the boot events.
  ptTr069->boConnReqSession = 1;
  ptTr069->eIpVersion = TR069_IP_V6;
  strcpy(ptTr069->a1cCpeIpv6, "2001:0db8:0000:0000:0000:0000:0000:0017");
  updateDeviceDependedData(docDataModel);
  int fault = -1;
  const std::string doc = inform(&fault);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(xpath(doc, "//Inform/Event/EventStruct/EventCode/text()"), "6 CONNECTION REQUEST");
  EXPECT_EQ(text(doc, "//Event/@arrayType"), "cwmp:EventStruct[1]");
  // In an IPv6 session the IPv4 address parameter is left out of the list, and the IPv6 one is
  // listed instead.
  EXPECT_EQ(count(doc, "//ParameterValueStruct[Name='Device.IP.Interface.2.IPv4Address.1.IPAddress']"), 0);
  EXPECT_EQ(text(doc, "//ParameterValueStruct[Name='Device.IP.Interface.2.IPv6Address.1.IPAddress']/Value"),
            "2001:0db8:0000:0000:0000:0000:0000:0017");
}

TEST_F(Tr069Inform, CurrentTimeMovesByTheMenuOffset) {
  // 7200 seconds is two hours. Per the loop below, sign 1 adds the offset and sign 0 subtracts it.
  ptTr069->wTzOffset = 7200;
  for (const uint8_t sign : {uint8_t{1}, uint8_t{0}}) {
    ptTr069->bTzSign = sign;
    char out[TR069_CURRENT_TIME_SIZE];
    const time_t t0 = time(nullptr);
    makeCurrentTime(out);
    const time_t t1 = time(nullptr);
    bool matched = false;
    for (time_t t = t0; t <= t1; ++t) {
      const time_t moved = sign != 0 ? t + 7200 : t - 7200;
      struct tm tm {};
      // The expected value uses localtime_r, so it is local time shifted by the offset, printed
      // with no zone suffix.
      localtime_r(&moved, &tm);
      char want[TR069_CURRENT_TIME_SIZE];
      strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &tm);
      matched = matched || std::string(out) == want;
    }
    EXPECT_TRUE(matched) << out;
  }
}

TEST_F(Tr069Inform, WithoutModelTheInformIsAFault) {
  // The model is freed and the pointer nulled, so inform runs with no model and nothing refers to
  // the freed document.
  xmlFreeDoc(docDataModel);
  docDataModel = nullptr;
  int fault = -1;
  const std::string doc = inform(&fault);
  // A missing model gives fault 9002 with the text checked next.
  EXPECT_EQ(fault, 9002);
  EXPECT_EQ(text(doc, "//Fault/detail/Fault/FaultString"), "Internal error");
  // Even the fault envelope carries the Inform ID, and the ID has the 32-character length of a hex
  // MD5.
  EXPECT_EQ(text(doc, "//Header/ID"), ptTr069->a1cInformId);
  EXPECT_EQ(strlen(ptTr069->a1cInformId), 32u);
}

}  // namespace
