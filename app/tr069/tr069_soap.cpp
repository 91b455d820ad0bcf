// Templates, faults, request reading and dumping of the CWMP documents.
#include "tr069/tr069_soap.h"

#include <libxml/parser.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_xpath.h"

namespace {

// libxml2 takes unsigned char strings; this only changes the pointer type.
const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }

// The header's cwmp:ID is empty here and is filled with the request's ID by tr069_respond or
// CwmpFault. The cwmp prefix of every template is bound to the 1-3 URN.
const char ENVELOPE_HEAD[] =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?>)"
    R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/")"
    R"( xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" xmlns:cwmp="urn:dslforum-org:cwmp-1-3")"
    R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
    R"(<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand="1"/></SOAP-ENV:Header><SOAP-ENV:Body>)";
const char ENVELOPE_TAIL[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The bodies, by TR069_TEMPLATE_ID.
const char *const apcTemplateBodies[] = {
    "<cwmp:Inform><DeviceId><Manufacturer/><OUI/><ProductClass/><SerialNumber/></DeviceId>"
    "<Event SOAP-ENC:arrayType=\"cwmp:EventStruct[3]\"/><MaxEnvelopes>1</MaxEnvelopes><CurrentTime/>"
    "<RetryCount>0</RetryCount><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[0]\"/></cwmp:Inform>",
    "<cwmp:GetRPCMethodsResponse><MethodList SOAP-ENC:arrayType=\"cwmp:string[6]\"><string>GetRPCMethods</string>"
    "<string>SetParameterValues</string><string>GetParameterValues</string><string>GetParameterNames</string>"
    "<string>AddObject</string><string>DeleteObject</string></MethodList></cwmp:GetRPCMethodsResponse>",
    "<cwmp:GetParameterValuesResponse><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[0]\"/>"
    "</cwmp:GetParameterValuesResponse>",
    "<cwmp:GetParameterNamesResponse><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterInfoStruct[0]\"/>"
    "</cwmp:GetParameterNamesResponse>",
    "<cwmp:SetParameterValuesResponse><Status>0</Status></cwmp:SetParameterValuesResponse>",
    "<cwmp:AddObjectResponse><InstanceNumber/><Status>0</Status></cwmp:AddObjectResponse>",
    "<cwmp:DeleteObjectResponse><Status>0</Status></cwmp:DeleteObjectResponse>",
    "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
    "<detail><cwmp:Fault><FaultCode/><FaultString/></cwmp:Fault></detail></SOAP-ENV:Fault>",
};
// The bodies must stay in TR069_TEMPLATE_ID order. The assertion catches a count that differs, but
// not two bodies swapped.
static_assert(sizeof apcTemplateBodies / sizeof apcTemplateBodies[0] == TR069_TPL_FAULT + 1);

// By TR069_FAULT_ID.
const TR069_FAULT_ENTRY_TYPE atFaults[] = {
    {0, ""},
    {9000, "Method %s not supported"},
    {9002, "Internal error"},
    {9003, "Content of cwmp:ID is empty"},
    {9003, "Node ParameterNames not available"},
    {9003, "No ParameterNames available"},
    {9003, "Node ParameterPath not available"},
    {9003, "Node NextLevel not available"},
    {9003, "Node ObjectName not available"},
    {9003, "Node ParameterKey not available"},
    {9003, "Node Event not available"},
    {9003, "Invalid arguments"},
    {9005, "Invalid parameter name"},
    {9005, "No parameters available"},
    {9005, "NextLevel=1 needs a dot as last character"},
    {9006, "Invalid parameter type: %s"},
    {9007, "Invalid parameter value: %s"},
    {9007, "Empty string not allowed"},
    {9007, "Wrong number format: %s"},
    {9007, "Wrong format: %s"},
    {9008, "Attempt to set a non-writable parameter"},
};
// The same check for the fault table. Entries are found by TR069_FAULT_ID position, and several
// ids share one code (9003 has many texts), so only the text tells them apart.
static_assert(sizeof atFaults / sizeof atFaults[0] == TR069_FAULT_NOT_WRITABLE + 1);

const char ENVELOPE_START[] = "<SOAP-ENV:Envelope";

// Only the first "%s" is replaced, and the argument goes in as plain text, so a '%' in an
// ACS-supplied name is not read as a format. Example: TR069_FAULT_INVALID_TYPE with "xsd:foo"
// gives "Invalid parameter type: xsd:foo"; a NULL argument leaves "Invalid parameter type: ".
std::string fault_text(TR069_FAULT_ID eId, const char *pcArg) {
  std::string text = atFaults[eId].pcText;
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, pcArg != nullptr ? pcArg : "");
  return text;
}

// Removes the old children first, then adds the text as it stands, so '&' or '<' in it is escaped
// on output rather than taken as markup. A NULL node, from an expression that matched nothing, is
// ignored.
void set_text(xmlNodePtr node, const char *pcText) {
  if (node == nullptr) return;
  xmlNodeSetContent(node, nullptr);
  xmlNodeAddContent(node, X(pcText));
}

// A child element without a namespace (xmlNewChild would give it the parent's), with the text as
// it stands.
xmlNodePtr add_child(xmlNodePtr parent, const char *pcName, const char *pcText) {
  // xmlAddChild appends, so the members come out in the order given.
  const xmlNodePtr n = xmlNewDocRawNode(parent->doc, nullptr, X(pcName), pcText != nullptr ? X(pcText) : nullptr);
  xmlAddChild(parent, n);
  return n;
}

// A structure element with its members, each an element with a text (or none).
xmlNodePtr add_struct(xmlNodePtr parent, const char *pcName,
                      std::initializer_list<std::pair<const char *, const char *>> members) {
  const xmlNodePtr s = add_child(parent, pcName, nullptr);
  // A NULL text makes an empty element, as with CommandKey in addEventToInformRequest.
  for (const auto &m : members) add_child(s, m.first, m.second);
  return s;
}

}  // namespace

xmlDocPtr tr069_template(TR069_TEMPLATE_ID eId) {
  // Each call parses the text anew, so every caller gets its own document and must free it.
  const std::string text = std::string(ENVELOPE_HEAD) + apcTemplateBodies[eId] + ENVELOPE_TAIL;
  xmlDocPtr doc = tr069_parse_builtin(text.c_str());
  if (doc == nullptr) TR069_LOG("error: xmlParseDoc (template %u)", eId);
  return doc;
}

const TR069_FAULT_ENTRY_TYPE *tr069_fault_entry(TR069_FAULT_ID eId) { return &atFaults[eId]; }

// The parsed text starts with the envelope's start tag, so no document type (and no entity of the
// ACS's) can come before it; a reference to one is an undeclared entity and fails the parse. The
// parser neither goes to the network nor substitutes entities.
CwmpRequest::CwmpRequest(const char *pcAnswer) {
  // The HTTP head and anything else before the envelope start tag are skipped. With no such tag,
  // doc_ stays NULL.
  const char *envelope = pcAnswer != nullptr ? strstr(pcAnswer, ENVELOPE_START) : nullptr;
  const std::size_t len = envelope != nullptr ? strlen(envelope) : 0;
  // xmlReadMemory takes an int length, so longer text is not parsed and counts as an unusable
  // request.
  if (envelope != nullptr && len < INT_MAX) {
    doc_ = xmlReadMemory(envelope, static_cast<int>(len), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  if (doc_ == nullptr) {
    TR069_LOG("error: xmlParseDoc");
    problem_ = TR069_FAULT_INTERNAL;
    return;
  }
  // cwmp is resolved against ptTr069->a1cAcsURN, so that field must already hold the answer's URN;
  // xmlParseAndValidateDoc sets it before building the request.
  const Tr069XPath q(doc_, "//SOAP-ENV:Header/cwmp:ID", ptTr069->a1cAcsURN);
  if (q.status() != 0) return;  // no cwmp:ID: the answer goes out with an empty one
  xmlChar *id = xmlNodeGetContent(q.node());
  tr069_copy_text(id_, sizeof id_, id);
  xmlFree(id);
  // Only a present but empty ID gives TR069_FAULT_ID_EMPTY; a missing one leaves problem_ at NONE.
  if (id_[0] == '\0') problem_ = TR069_FAULT_ID_EMPTY;
}

CwmpRequest::~CwmpRequest() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

// *out is left untouched when nothing matches.
bool CwmpRequest::text(const char *pcExpr, std::string *out) const {
  const Tr069XPath q(doc_, pcExpr, ptTr069->a1cAcsURN);
  if (q.status() != 0) return false;
  *out = tr069_node_text(q.node());
  return true;
}

bool CwmpRequest::has(const char *pcExpr) const {
  const Tr069XPath q(doc_, pcExpr, ptTr069->a1cAcsURN);
  return q.status() == 0;
}

CwmpFault::CwmpFault(TR069_FAULT_ID eId, const char *pcArg, const char *pcRequestId, uint16_t wCode)
    : doc_(tr069_template(TR069_TPL_FAULT)), code_(wCode != 0 ? wCode : atFaults[eId].wCode) {
  if (doc_ == nullptr) return;
  // Without a request ID, the template's empty cwmp:ID stays.
  if (pcRequestId != nullptr && pcRequestId[0] != '\0') {
    xmlXPathSetContent(doc_, "//SOAP-ENV:Header/cwmp:ID", pcRequestId, nullptr);
  }
  // A uint16_t has at most five digits, so eight bytes hold it with its terminator.
  char code[8];
  snprintf(code, sizeof code, "%d", code_);
  set_text(tr069_template_node(doc_, "//cwmp:Fault/FaultCode"), code);
  set_text(tr069_template_node(doc_, "//cwmp:Fault/FaultString"), fault_text(eId, pcArg).c_str());
}

CwmpFault::~CwmpFault() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

// Each call appends another SetParameterValuesFault after FaultString inside cwmp:Fault, in call
// order. Its code is always the table's for eId, never the wCode given to the constructor.
void CwmpFault::add_parameter_fault(const char *pcName, TR069_FAULT_ID eId, const char *pcArg) {
  if (doc_ == nullptr) return;
  char code[8];
  snprintf(code, sizeof code, "%d", atFaults[eId].wCode);
  addSetParameterValuesFault(tr069_template_node(doc_, "//SOAP-ENV:Fault/detail/cwmp:Fault"), pcName, code,
                             fault_text(eId, pcArg).c_str());
}

char *CwmpFault::dump(int *piFault) {
  *piFault = code_;
  return doc_ != nullptr ? tr069_dump(doc_) : nullptr;
}

char *tr069_fault_document(TR069_FAULT_ID eId, const char *pcArg, const char *pcRequestId, int *piFault,
                           uint16_t wCode) {
  // The fault frees its document when it goes out of scope; only the dumped text survives.
  CwmpFault fault(eId, pcArg, pcRequestId, wCode);
  return fault.dump(piFault);
}

char *tr069_respond(xmlDocPtr response, const char *pcRequestId, int *piFault) {
  *piFault = 0;
  if (response == nullptr) return nullptr;
  xmlXPathSetContent(response, "//SOAP-ENV:Header/cwmp:ID", pcRequestId, nullptr);
  char *text = tr069_dump(response);
  // The response is freed here whenever it is not NULL, so the caller must neither use nor free it
  // afterwards.
  xmlFreeDoc(response);
  return text;
}

char *tr069_dump(xmlDocPtr doc) {
  xmlChar *text = nullptr;
  int len = 0;
  // Format 1 indents the output. The buffer comes from libxml2's allocator, which is why
  // tr069_free_document uses xmlFree.
  xmlDocDumpFormatMemoryEnc(doc, &text, &len, "UTF-8", 1);
  return reinterpret_cast<char *>(text);
}

void tr069_free_document(char *pcDocument) { xmlFree(pcDocument); }

void addEventToInformRequest(xmlNodePtr event, const char *pcEventCode) {
  add_struct(event, "EventStruct", {{"EventCode", pcEventCode}, {"CommandKey", nullptr}});
}

void addParameterValueToResponse(xmlNodePtr list, const char *pcName, const char *pcType, const char *pcValue) {
  // The struct's last child is the Value element, which gets xsi:type. The namespace is looked up
  // by its href from the list through its ancestors.
  const xmlNodePtr value = add_struct(list, "ParameterValueStruct", {{"Name", pcName}, {"Value", pcValue}})->last;
  xmlNewNsProp(value, xmlSearchNsByHref(list->doc, list, X(NS_XSI)), X("type"), X(pcType));
}

void addParameterNameToResponse(xmlNodePtr list, const char *pcName, const char *pcWritable) {
  add_struct(list, "ParameterInfoStruct", {{"Name", pcName}, {"Writable", pcWritable}});
}

void addSetParameterValuesFault(xmlNodePtr fault, const char *pcName, const char *pcCode, const char *pcText) {
  add_struct(fault, "SetParameterValuesFault",
             {{"ParameterName", pcName}, {"FaultCode", pcCode}, {"FaultString", pcText}});
}

xmlNodePtr tr069_template_node(xmlDocPtr doc, const char *pcExpr) {
  const Tr069XPath q(doc, pcExpr, nullptr);
  return q.node();
}

void tr069_set_array_type(xmlDocPtr doc, const char *pcElement, const char *pcKind, int count) {
  char expr[64];
  char value[64];
  // Example: ("ParameterList", "cwmp:ParameterValueStruct", 2) sets "cwmp:ParameterValueStruct[2]"
  // on the first ParameterList. Both buffers hold 64 bytes, so longer names or kinds are cut.
  snprintf(expr, sizeof expr, "//%s/@SOAP-ENC:arrayType", pcElement);
  snprintf(value, sizeof value, "%s[%d]", pcKind, count);
  xmlXPathSetAttribute(doc, expr, value, nullptr);
}
