// Outside names and documents that try to reach beyond the model: refused before anything is
// evaluated or read.
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "tr069/tr069_fixture.h"
#include "tr069/tr069_rpc.h"

namespace {

class Tr069Safety : public Tr069Test {};

TEST_F(Tr069Safety, NamesThatAreNoParameterNamesGive9005) {
  // 18 characters of prefix plus 582 make 600.
  const std::string long_name = "Device.DeviceInfo." + std::string(582, 'A');  // 600 characters
  // Names with XPath characters, a wildcard and an over-long name, each placed next to a valid
  // name, so that no partial list may come back.
  for (const std::string &name :
       {std::string("Device.']|//*"), std::string("Device.DeviceInfo.HardwareVersion|//ConnectionRequestPassword"),
        std::string("Device.DeviceInfo.*"), long_name}) {
    SCOPED_TRACE(name.substr(0, 60));
    int fault = -1;
    std::string doc = build(xmlGetParameterValuesResponse, gpv({"Device.DeviceInfo.HardwareVersion", name}), &fault);
    EXPECT_EQ(fault, 9005);
    EXPECT_EQ(count(doc, "//ParameterValueStruct"), 0);
    // The connection request password must not appear anywhere in the response.
    EXPECT_EQ(doc.find(model("Device.ManagementServer.ConnectionRequestPassword")), std::string::npos);

    doc = build(xmlGetParameterNamesResponse, gpn(name, "0"), &fault);
    EXPECT_EQ(fault, 9005);
    EXPECT_EQ(count(doc, "//ParameterInfoStruct"), 0);
    doc = build(xmlAddObjectResponse, add_object(name), &fault);
    EXPECT_EQ(fault, 9005);
    doc = build(xmlDeleteObjectResponse, delete_object(name), &fault);
    EXPECT_EQ(fault, 9005);

    doc = build(xmlSetParameterValuesResponse, spv({{name, "xsd:string", "x"}}), &fault);
    EXPECT_EQ(fault, 9003);
    // SetParameterValues answers 9003 outside and 9005 inside, with the name cut to its first 256
    // characters.
    const std::vector<std::string> expected = {"9005", "Invalid parameter name", name.substr(0, 256)};
    EXPECT_EQ(texts(doc, {"//SetParameterValuesFault/FaultCode", "//SetParameterValuesFault/FaultString",
                          "//SetParameterValuesFault/ParameterName"}),
              expected);
  }
}

TEST_F(Tr069Safety, EntitiesReadNoFile) {
  const std::string secret = write_file("secret.txt", "top-secret-content");
  const std::string dtd = write_file("outside.dtd", "<!ENTITY leak SYSTEM \"file://" + secret + "\">");
  const std::string request = acs(
      "<cwmp:GetParameterValues><ParameterNames><string>&leak;</string></ParameterNames></cwmp:GetParameterValues>");
  const std::size_t at = request.find("<SOAP-ENV:Envelope");
  // A document type as an ACS would send it, in front of the envelope; the last one hides an
  // envelope start inside itself.
  const std::string doctypes[] = {
      "<!DOCTYPE SOAP-ENV:Envelope [<!ENTITY leak SYSTEM \"file://" + secret + "\">]>",
      "<!DOCTYPE SOAP-ENV:Envelope [<!ENTITY % ext SYSTEM \"file://" + dtd + "\"> %ext;]>",
      "<!DOCTYPE SOAP-ENV:Envelope SYSTEM \"file://" + dtd + "\">",
      "<!DOCTYPE SOAP-ENV:Envelope [<!ENTITY leak SYSTEM \"file://" + secret + "\"><!-- <SOAP-ENV:Envelope> -->]>",
  };
  // The inotify watch records any open or access of the two files; IN_NONBLOCK makes an empty read
  // return a negative value instead of blocking.
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(inotify_add_watch(in, dtd.c_str(), IN_OPEN | IN_ACCESS), 0);
  for (const std::string &doctype : doctypes) {
    SCOPED_TRACE(doctype);
    // The XML declaration and the document type go in directly before the envelope start.
    const std::string answer = request.substr(0, at) + "<?xml version=\"1.0\"?>" + doctype + request.substr(at);
    for (TR069_BUILDER b : {xmlGetParameterValuesResponse, xmlSetParameterValuesResponse, xmlGetParameterNamesResponse,
                            xmlAddObjectResponse, xmlDeleteObjectResponse, xmlGetRpcMethodsResponse}) {
      int fault = -1;
      const std::string doc = build(b, answer, &fault);
      // Every builder refuses each variant with 9002 or 9003 and "Internal error".
      EXPECT_TRUE(fault == 9002 || fault == 9003) << fault;
      EXPECT_EQ(text(doc, "//Fault/detail/Fault/FaultString"), "Internal error");
      EXPECT_EQ(doc.find("top-secret"), std::string::npos);
    }
  }
  char events[4096];
  // A negative read means no open or access event was recorded on either file.
  EXPECT_LT(read(in, events, sizeof events), 0) << "a file was opened";
  // The watch does see a reader.
  EXPECT_EQ(testsupport::read_file(secret), "top-secret-content");
  EXPECT_GT(read(in, events, sizeof events), 0);
  close(in);
}

}  // namespace
