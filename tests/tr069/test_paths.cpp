// Names to XPath and back, and the node helpers, on the compiled-in model.
#include <libxml/parser.h>

#include <cstdlib>
#include <string>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_fixture.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_rpc.h"
#include "tr069/tr069_xpath.h"

namespace {

// NPX is the XPath form of NP.
#define NP "Device.Services.VoiceService.1.NetworkProfile.1."
#define NPX "//Device/Services/VoiceService[@instance='1']/NetworkProfile[@instance='1']/"

// Each dot-separated segment becomes a step, and a numeric segment becomes an [@instance='n']
// predicate on the step before it. Leading zeros are dropped (007 gives 7) and 0 is allowed. A
// trailing dot leaves no trailing slash, and the empty name gives "//".
TEST(Tr069Translate, NamesBecomeExpressions) {
  const struct {
    const char *name;
    const char *xpath;
  } cases[] = {
      {NP "SIPLine.2.URI", NPX "SIPLine[@instance='2']/URI"},
      {"Device.ManagementServer.", "//Device/ManagementServer"},
      {"Device.ManagementServer.X_V-STREAM-DE_LineInfo", "//Device/ManagementServer/X_V-STREAM-DE_LineInfo"},
      {"Device.IP.Interface.2.IPv4Address.1.IPAddress",
       "//Device/IP/Interface[@instance='2']/IPv4Address[@instance='1']/IPAddress"},
      {"Device.PPP.Interface.007.", "//Device/PPP/Interface[@instance='7']"},
      {NP "Line.0.", NPX "Line[@instance='0']"},
      {"", "//"},
  };
  for (const auto &c : cases) {
    // The "x" preset shows that the output is always overwritten.
    char out[TR069_XPATH_SIZE] = "x";
    EXPECT_EQ(translateXpathExpression(c.name, out), 0) << c.name;
    EXPECT_STREQ(out, c.xpath) << c.name;
  }
}

// Refused: quotes and pipes, empty segments, a leading dot, a name ending in a number without a
// dot, two numbers in a row, a leading digit, a segment starting with '-', spaces, brackets,
// slashes, non-ASCII bytes and names that are too long.
TEST(Tr069Translate, RefusesWhatIsNoParameterName) {
  const std::string long_name = "Device." + std::string(593, 'A');  // 600 characters
  // "//Device/" plus 247 letters is 256 characters, which the check below shows fills
  // TR069_XPATH_SIZE with its terminator. One letter more gives 257 characters, and the name is
  // refused.
  const std::string longest = "Device." + std::string(247, 'A');    // 254: its expression just fits
  const std::string too_long = longest + "B";                       // expression of 257 characters
  const char *refused[] = {"Device.']|//*",
                           "Device.DeviceInfo.HardwareVersion|//*",
                           "Device..Time",
                           ".Device",
                           "Device.PPP.Interface.1",
                           NP "Line.1.2.",
                           "1.Device",
                           "Device.-x",
                           "Device.a b",
                           "Device.x[1]",
                           "Device.Time/NTPServer1",
                           "Device.\xc3\xa4",
                           long_name.c_str(),
                           too_long.c_str()};
  for (const char *name : refused) {
    char out[TR069_XPATH_SIZE] = "x";
    EXPECT_EQ(translateXpathExpression(name, out), -1) << name;
    // On refusal the output is emptied, not left as it was.
    EXPECT_STREQ(out, "") << name;
    // The stand-alone validator refuses the same names.
    EXPECT_FALSE(tr069_name_is_valid(name)) << name;
  }
  char out[TR069_XPATH_SIZE];
  EXPECT_EQ(translateXpathExpression(longest.c_str(), out), 0);
  EXPECT_EQ(std::string(out).size(), TR069_XPATH_SIZE - 1);
}

// Every evaluation runs in the process's one XPath context: nothing of one reaches the next. The
// "cwmp" prefix follows the URN asked for (the default one without), a result outlives the next
// evaluation on another document, a document freed after an evaluation leaves nothing behind, and a
// relative expression finds nothing whatever the evaluation before it left as its node.
TEST(Tr069XPathContext, NothingCarriesOverBetweenEvaluations) {
  // Builds a minimal envelope whose cwmp prefix is bound to the given URN.
  const auto envelope = [](const char *urn, const char *id) {
    return std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + NS_SOAP_ENV + "\" xmlns:cwmp=\"" + urn +
           "\"><SOAP-ENV:Header><cwmp:ID>" + id + "</cwmp:ID></SOAP-ENV:Header></SOAP-ENV:Envelope>";
  };
  const std::string a_text = envelope("urn:dslforum-org:cwmp-1-0", "A");
  const std::string b_text = envelope(TR069_DEFAULT_URN, "B");
  xmlDocPtr a = xmlReadMemory(a_text.data(), static_cast<int>(a_text.size()), nullptr, nullptr, 0);
  xmlDocPtr b = xmlReadMemory(b_text.data(), static_cast<int>(b_text.size()), nullptr, nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const char *id = "//SOAP-ENV:Header/cwmp:ID";
  {
    // With the first URN the ID in a is found, but b binds cwmp to another namespace, so the same
    // expression finds nothing there (-4).
    const Tr069XPath in_a(a, id, "urn:dslforum-org:cwmp-1-0");
    ASSERT_EQ(in_a.status(), 0);
    EXPECT_EQ(Tr069XPath(b, id, "urn:dslforum-org:cwmp-1-0").status(), -4);
    // A null URN selects the default one, which matches b and not a.
    const Tr069XPath in_b(b, id, nullptr);
    ASSERT_EQ(in_b.status(), 0);
    EXPECT_EQ(Tr069XPath(a, id, nullptr).status(), -4);
    // Each result still holds its own node after the evaluation on the other document.
    EXPECT_EQ(tr069_node_text(in_a.node()), "A");
    EXPECT_EQ(tr069_node_text(in_b.node()), "B");
    // Relative: without a context node no node set at all, as in a context of its own.
    EXPECT_EQ(Tr069XPath(b, "cwmp:ID", nullptr).status(), -3);
    EXPECT_EQ(Tr069XPath(b, "SOAP-ENV:Header", nullptr).status(), -3);
  }
  xmlFreeDoc(a);
  // After a is freed and parsed again, the evaluation finds the new document's node.
  a = xmlReadMemory(a_text.data(), static_cast<int>(a_text.size()), nullptr, nullptr, 0);
  ASSERT_NE(a, nullptr);
  const Tr069XPath again(a, id, "urn:dslforum-org:cwmp-1-0");
  ASSERT_EQ(again.status(), 0);
  EXPECT_EQ(tr069_node_text(again.node()), "A");
  // A null document gives -1.
  EXPECT_EQ(Tr069XPath(nullptr, id, nullptr).status(), -1);
  xmlFreeDoc(a);
  xmlFreeDoc(b);
}

// Strips a trailing "N." instance segment and keeps the object's dot. A path without an instance
// stays as it is with 0. "Line2." is unchanged because its digits are not a segment of their own.
// A missing final dot gives -1 and the empty string gives -2.
TEST(Tr069Paths, RemoveLastInstanceAndReplace) {
  const struct {
    const char *in;
    int rc;
    const char *out;
  } cases[] = {
      {NP "Line.2.", 0, NP "Line."},
      {NP "Line.", 0, NP "Line."},
      {"Device.PPP.Interface.12.", 0, "Device.PPP.Interface."},
      {"Line2.", 0, "Line2."},
      {NP "Line", -1, NP "Line"},
      {"", -2, ""},
  };
  for (const auto &c : cases) {
    // A writable copy, since the path is changed in place.
    char path[TR069_NAME_SIZE];
    strcpy(path, c.in);
    EXPECT_EQ(removeLastInstanceFromPath(path), c.rc) << c.in;
    EXPECT_STREQ(path, c.out) << c.in;
  }

  // Replaces non-overlapping matches from left to right ("aaa" gives "ba"). An empty pattern
  // leaves the text unchanged and an empty replacement deletes. The result is heap memory, freed
  // below.
  const struct {
    const char *text, *from, *to, *out;
  } repl[] = {
      {"<soap-env:Envelope><soap-env:Body/></soap-env:Envelope>", "soap-env", "SOAP-ENV",
       "<SOAP-ENV:Envelope><SOAP-ENV:Body/></SOAP-ENV:Envelope>"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"a-a", "a", "", "-"},
  };
  for (const auto &r : repl) {
    char *out = repl_str(r.text, r.from, r.to);
    EXPECT_STREQ(out, r.out);
    free(out);
  }
}

class Tr069Nodes : public Tr069Test {};

TEST_F(Tr069Nodes, XPathMembersOnObjectsParametersAndMisses) {
  // The "keep" presets show which outputs a call leaves untouched.
  char value[TR069_VALUE_SIZE] = "keep";
  char type[TR069_TYPE_SIZE] = "keep";
  // An object: no value, and its type (it has none).
  EXPECT_EQ(xmlXPathGetContent(docDataModel, "//Device/DeviceInfo", value, sizeof value, type, sizeof type, nullptr),
            0);
  EXPECT_STREQ(value, "keep");
  EXPECT_STREQ(type, "");
  EXPECT_EQ(xmlXPathGetContent(docDataModel, "//Device/DeviceInfo/HardwareVersion", value, sizeof value, type,
                               sizeof type, nullptr),
            0);
  // 1.3 is the compiled-in model value; no session has rewritten it here.
  EXPECT_STREQ(value, "1.3");
  EXPECT_STREQ(type, "xsd:string");
  // A miss changes nothing.
  strcpy(value, "keep");
  strcpy(type, "keep");
  // A miss gives -4 from get and -3 from set, and the output buffers stay as they were.
  EXPECT_EQ(xmlXPathGetContent(docDataModel, "//Device/Nothing", value, sizeof value, type, sizeof type, nullptr), -4);
  EXPECT_EQ(xmlXPathSetContent(docDataModel, "//Device/Nothing", "x", nullptr), -3);
  EXPECT_STREQ(value, "keep");
  // A malformed expression gives -2, and a null document gives -1.
  EXPECT_EQ(xmlXPathGetContent(docDataModel, "//Device[", value, sizeof value, type, sizeof type, nullptr), -2);
  EXPECT_EQ(xmlXPathGetContent(nullptr, "//Device", value, sizeof value, type, sizeof type, nullptr), -1);

  // Text is text: markup characters are kept as characters.
  EXPECT_EQ(xmlXPathSetContent(docDataModel, "//Device/DeviceInfo/ProvisioningCode", "<a>&amp;", nullptr), 0);
  EXPECT_EQ(model("Device.DeviceInfo.ProvisioningCode"), "<a>&amp;");
  EXPECT_EQ(xmlXPathSetContent(docDataModel, NPX "Name", "profile & co", nullptr), 0);  // no child yet
  EXPECT_EQ(model(NP "Name"), "profile & co");

  EXPECT_EQ(xmlXPathGetAttribute(docDataModel, "//Device/DeviceInfo/ProvisioningCode/@Writable", value, sizeof value,
                                 nullptr),
            0);
  EXPECT_STREQ(value, "1");
  // HardwareVersion has no Writable attribute, so the read gives -4.
  EXPECT_EQ(
      xmlXPathGetAttribute(docDataModel, "//Device/DeviceInfo/HardwareVersion/@Writable", value, sizeof value, nullptr),
      -4);
  // Setting an attribute that exists succeeds; PPP has no Writable attribute, and setting it there
  // gives -3.
  EXPECT_EQ(xmlXPathSetAttribute(docDataModel, "//Device/PPP/Interface/@Writable", "0", nullptr), 0);
  EXPECT_EQ(xmlXPathGetAttribute(docDataModel, "//Device/PPP/Interface/@Writable", value, sizeof value, nullptr), 0);
  EXPECT_STREQ(value, "0");
  EXPECT_EQ(xmlXPathSetAttribute(docDataModel, "//Device/PPP/@Writable", "1", nullptr), -3);
  // Gives the name of the first match in document order.
  EXPECT_EQ(xmlXPathGetFirstChildName(docDataModel, "//Device/*", value, sizeof value, nullptr), 0);
  EXPECT_STREQ(value, "DeviceInfo");
}

TEST_F(Tr069Nodes, InstanceCountAndFullPath) {
  // Only the Line template is present.
  const Tr069XPath lines(docDataModel, NPX "Line", nullptr);
  ASSERT_EQ(lines.status(), 0);
  int count = 9, highest = 9, own = 9;
  // Only the template: no instance.
  EXPECT_EQ(xmlNodeGetInstanceCount(lines.node(), "Line", &count, &highest, &own), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(highest, 0);

  int n = 0;
  // addObject puts the new instance number in n, so the second call gives 2.
  ASSERT_EQ(addObject(lines.node(), &n), 0);
  ASSERT_EQ(addObject(lines.node(), &n), 0);
  EXPECT_EQ(n, 2);
  const Tr069XPath second(docDataModel, NPX "SIPLine[@instance='2']", nullptr);
  ASSERT_EQ(second.status(), 0);
  // Called on instance 2: two SIPLine instances, the highest being 2, and own reports this node's
  // own number.
  EXPECT_EQ(xmlNodeGetInstanceCount(second.node(), "SIPLine", &count, &highest, &own), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(highest, 2);
  EXPECT_EQ(own, 2);
  char path[TR069_NAME_SIZE];
  // The full path has no trailing dot. A 20-byte buffer is too small, so the call gives -1 and an
  // empty string.
  EXPECT_EQ(xmlNodeGetFullPath(second.node(), path, sizeof path), 0);
  EXPECT_STREQ(path, NP "SIPLine.2");
  EXPECT_EQ(xmlNodeGetFullPath(second.node(), path, 20), -1);
  EXPECT_STREQ(path, "");

  const Tr069XPath device(docDataModel, "//Device", nullptr);
  // count tells the cases apart: -1 for Device, -2 for a null node, and -3 for DeviceInfo, whose
  // call still returns 0.
  EXPECT_EQ(xmlNodeGetInstanceCount(device.node(), "Device", &count, &highest, &own), -1);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(xmlNodeGetInstanceCount(nullptr, "Line", &count, &highest, &own), -1);
  EXPECT_EQ(count, -2);
  const Tr069XPath info(docDataModel, "//Device/DeviceInfo", nullptr);
  EXPECT_EQ(xmlNodeGetInstanceCount(info.node(), "DeviceInfo", &count, &highest, &own), 0);
  EXPECT_EQ(count, -3);

  // Dot can be set on DeviceInfo. Writable is not created there, so reading it back fails as well.
  EXPECT_EQ(xmlNodeSetAttrib(info.node(), "Dot", "1"), 0);
  EXPECT_EQ(xmlNodeSetAttrib(info.node(), "Writable", "1"), -1);  // not made
  char w[4];
  EXPECT_EQ(xmlNodeGetAttrib(info.node(), "Writable", w, sizeof w), -1);
}

}  // namespace
