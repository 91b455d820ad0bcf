// GetRPCMethods, GetParameterValues, SetParameterValues, AddObject, DeleteObject and the answer
// to a method this device does not support.
#include "tr069/tr069_rpc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_xpath.h"

namespace {

// Answers the ACS's RPCs against the XML data model. Each xml*Response parses the request with
// CwmpRequest and returns a fault document carrying the request id on any problem; otherwise it
// fills a response template and hands it to tr069_respond. Outside parameter names become XPath
// expressions through expression_of before any lookup. SetParameterValues writes each value that
// passes validation, raises the ptTr069 flags the provisioning evaluation reads, and gathers
// failures into one fault, so passing writes stay even when the answer is a fault. AddObject and
// DeleteObject handle only Line objects, keeping each Line paired with the SIPLine of the same
// instance number.
const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }
const char *C(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

// Passwords read back empty: their values only go one way.
const char *const apcSecretParameters[] = {"ConnectionRequestPassword", "Password", "AuthPassword"};

// Parameters whose writing the provisioning evaluation looks for.
struct SET_MARK {
  const char *pcName;
  // A member pointer into TR069_CTRL_TYPE, so one loop can raise any of these flags through
  // ptTr069->*.
  uint8_t TR069_CTRL_TYPE::*pboFlag;
};
// Names are compared whole, so only exactly these strings raise a flag.
const SET_MARK atSetMarks[] = {
    {"Device.ManagementServer.X_V-STREAM-DE_LineInfo", &TR069_CTRL_TYPE::boLineInfoSet},
    {"Device.ManagementServer.X_VARONET-DE_LineID", &TR069_CTRL_TYPE::boLineIdSet},
    {"Device.ManagementServer.X_VARONET-DE_SessionCategory", &TR069_CTRL_TYPE::boSessionCategorySet},
};

// Only the last dotted segment counts: "...SIPLine.1.AuthPassword" is secret, while
// "...PasswordHint" is not.
bool is_secret(const std::string &name) {
  const std::size_t dot = name.find_last_of('.');
  const std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
  for (const char *s : apcSecretParameters) {
    if (last == s) return true;
  }
  return false;
}

// A null or non-element node gives false, so callers may pass any child pointer.
bool is_named(xmlNodePtr n, const char *pcName) {
  return n != nullptr && n->type == XML_ELEMENT_NODE && strcmp(C(n->name), pcName) == 0;
}

// The element child of that name.
xmlNodePtr child_named(xmlNodePtr parent, const char *pcName) {
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
    if (is_named(c, pcName)) return c;
  }
  return nullptr;
}

void set_instance(xmlNodePtr n, int instance) {
  // Twelve bytes hold any 32-bit int, since "-2147483648" is 11 characters plus the terminator.
  char text[12];
  snprintf(text, sizeof text, "%d", instance);
  xmlNodeSetAttrib(n, "instance", text);
}

// A parameter as the device adds it to an instance: plain type attribute, writable.
void add_parameter(xmlNodePtr parent, const char *pcName, const char *pcType, const char *pcValue) {
  const xmlNodePtr n = xmlNewDocRawNode(parent->doc, nullptr, X(pcName), pcValue[0] != '\0' ? X(pcValue) : nullptr);
  xmlNewProp(n, X("type"), X(pcType));
  xmlNewProp(n, X("Writable"), X("1"));
  xmlAddChild(parent, n);
}

// The last element child of that name.
xmlNodePtr last_named(xmlNodePtr parent, const char *pcName) {
  // Copies go right after their original, so the last Line and SIPLine in document order are the
  // newest ones.
  xmlNodePtr last = nullptr;
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
    if (is_named(c, pcName)) last = c;
  }
  return last;
}

// The first child of that name with the instance number.
xmlNodePtr instance_named(xmlNodePtr parent, const char *pcName, int instance) {
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
    if (is_named(c, pcName) && tr069_instance_of(c) == instance) return c;
  }
  return nullptr;
}

// A copy of the instance, numbered next, after the original.
xmlNodePtr copy_instance(xmlNodePtr original, int instance) {
  // The deep copy takes the parameters and their values, so a new instance starts as a copy of the
  // last one.
  const xmlNodePtr copy = xmlCopyNode(original, 1);
  set_instance(copy, instance);
  xmlAddNextSibling(original, copy);
  return copy;
}

void empty_to_template(xmlNodePtr n) {
  // Clearing the content drops the parameter children too; addObject adds them back when it turns
  // the template into instance 1.
  set_instance(n, 0);
  xmlNodeSetContent(n, nullptr);
}

// The expression of an outside name, or the fault that refuses it.
TR069_FAULT_ID expression_of(const std::string &name, char *pcExpr) {
  // pcExpr must hold TR069_XPATH_SIZE characters; a name of TR069_NAME_SIZE characters or more is
  // refused before translation.
  if (name.size() >= TR069_NAME_SIZE || translateXpathExpression(name.c_str(), pcExpr) != 0) {
    TR069_LOG("parameter name refused");
    return TR069_FAULT_INVALID_NAME;
  }
  return TR069_FAULT_NONE;
}

TR069_FAULT_ID xpath_fault(int status) {
  // -1 and -2 are query failures and answer as internal; any other status means the name selects
  // nothing and answers as an invalid name.
  return status == -1 || status == -2 ? TR069_FAULT_INTERNAL : TR069_FAULT_INVALID_NAME;
}

// The element an object name of AddObject or DeleteObject selects in the model, or the fault.
TR069_FAULT_ID object_element(xmlDocPtr model, const CwmpRequest &req, const char *pcMethod, xmlNodePtr *pElement) {
  std::string name;
  std::string key;
  const std::string base = std::string("//cwmp:") + pcMethod + "/";
  if (!req.text((base + "ObjectName").c_str(), &name)) return TR069_FAULT_NO_OBJECT_NAME_NODE;
  if (!req.text((base + "ParameterKey").c_str(), &key)) return TR069_FAULT_NO_PARAMETER_KEY_NODE;
  char expr[TR069_XPATH_SIZE];
  const TR069_FAULT_ID refused = expression_of(name, expr);
  if (refused != TR069_FAULT_NONE) return refused;
  const Tr069XPath q(model, expr, nullptr);
  if (q.status() != 0) return xpath_fault(q.status());
  *pElement = q.node();
  return TR069_FAULT_NONE;
}

}  // namespace

char *xmlGetRpcMethodsResponse(xmlDocPtr, const char *pcAnswer, int *piFault) {
  const CwmpRequest req(pcAnswer);
  if (req.problem() != TR069_FAULT_NONE) return tr069_fault_document(req.problem(), nullptr, req.id(), piFault);
  return tr069_respond(tr069_template(TR069_TPL_GET_RPC_METHODS_RESPONSE), req.id(), piFault);
}

char *xmlRpcMethodNotSupported(xmlDocPtr, const char *pcAnswer, int *piFault) {
  const CwmpRequest req(pcAnswer);
  // The request's parse problem is not checked; the fault always names the method held in
  // ptTr069->a1cRpcMethodName.
  return tr069_fault_document(TR069_FAULT_METHOD_NOT_SUPPORTED, ptTr069->a1cRpcMethodName, req.id(), piFault);
}

char *xmlGetParameterValuesResponse(xmlDocPtr model, const char *pcAnswer, int *piFault) {
  const CwmpRequest req(pcAnswer);
  if (req.problem() != TR069_FAULT_NONE) return tr069_fault_document(req.problem(), nullptr, req.id(), piFault);
  std::vector<std::string> names;
  {
    const Tr069XPath q(req.doc(), "//SOAP-ENV:Body/cwmp:GetParameterValues/ParameterNames", ptTr069->a1cAcsURN);
    // Statuses -3 and -4 mean no ParameterNames element was found; the others answer as internal
    // faults.
    if (q.status() != 0) {
      const TR069_FAULT_ID f =
          q.status() == -3 || q.status() == -4 ? TR069_FAULT_NO_PARAMETER_NAMES_NODE : TR069_FAULT_INTERNAL;
      return tr069_fault_document(f, nullptr, req.id(), piFault);
    }
    for (xmlNodePtr c = q.node()->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      std::string name = tr069_node_text(c);
      // Empty names are dropped, so a list of only empty strings answers with
      // TR069_FAULT_NO_PARAMETER_NAMES.
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  if (names.empty()) return tr069_fault_document(TR069_FAULT_NO_PARAMETER_NAMES, nullptr, req.id(), piFault);

  const xmlDocPtr resp = tr069_template(TR069_TPL_GET_PARAMETER_VALUES_RESPONSE);
  // Without a template the answer is nullptr, and piFault is not touched on this path.
  if (resp == nullptr) return nullptr;
  const xmlNodePtr list = tr069_template_node(resp, "//ParameterList");
  int count = 0;
  for (const std::string &name : names) {
    char expr[TR069_XPATH_SIZE];
    char value[TR069_VALUE_SIZE] = "";
    char type[TR069_TYPE_SIZE] = "";
    TR069_FAULT_ID f = expression_of(name, expr);
    if (f == TR069_FAULT_NONE) {
      const int rc = xmlXPathGetContent(model, expr, value, sizeof value, type, sizeof type, nullptr);
      if (rc != 0) f = xpath_fault(rc);
    }
    // One bad name faults the whole request, and the half-built response is freed first.
    if (f != TR069_FAULT_NONE) {
      xmlFreeDoc(resp);
      return tr069_fault_document(f, nullptr, req.id(), piFault);
    }
    // A secret parameter still goes out with its real type.
    addParameterValueToResponse(list, name.c_str(), type, is_secret(name) ? "" : value);
    ++count;
  }
  tr069_set_array_type(resp, "ParameterList", "cwmp:ParameterValueStruct", count);
  return tr069_respond(resp, req.id(), piFault);
}

// Checks run in order: name, existence, not an object, writability, type match, then the value by
// type, stopping at the first failure. 0 allows the write; peFault gets the fault and ppcArg the
// text it names, or null.
int validateSetParameterValues(xmlDocPtr model, const char *pcName, const char *pcValue, const char *pcType,
                               TR069_FAULT_ID *peFault, const char **ppcArg) {
  *ppcArg = nullptr;
  char expr[TR069_XPATH_SIZE];
  *peFault = expression_of(pcName, expr);
  // An empty name is refused even when translation accepted it.
  if (*peFault != TR069_FAULT_NONE || pcName[0] == '\0') {
    *peFault = TR069_FAULT_INVALID_NAME;
    return -1;
  }
  const Tr069XPath q(model, expr, nullptr);
  // Only parameters take values; an object name is no parameter name.
  if (q.status() != 0 || tr069_is_object(q.node())) {
    *peFault = q.status() == 0 ? TR069_FAULT_INVALID_NAME : xpath_fault(q.status());
    return -1;
  }
  const xmlNodePtr n = q.node();
  char writable[2] = "";
  // Only the first character of Writable is read; an attribute that can't be read also refuses the
  // write.
  if (xmlNodeGetAttrib(n, "Writable", writable, sizeof writable) != 0 || strcmp(writable, "0") == 0) {
    *peFault = TR069_FAULT_NOT_WRITABLE;
    return -2;
  }
  char type[TR069_TYPE_SIZE] = "";
  xmlNodeGetAttrib(n, "type", type, sizeof type);
  // The type the request sends must equal the model's type attribute exactly: "xsd:string" against
  // "xsd:unsignedInt" fails, with the request's type as argument.
  if (strcmp(type, pcType) != 0) {
    *peFault = TR069_FAULT_INVALID_TYPE;
    *ppcArg = pcType;
    return -1;
  }
  if (strcmp(type, "xsd:boolean") == 0) {
    // Only these four lower-case spellings pass; "TRUE" fails.
    for (const char *ok : {"true", "false", "1", "0"}) {
      if (strcmp(pcValue, ok) == 0) return 0;
    }
    *peFault = TR069_FAULT_INVALID_VALUE;
    *ppcArg = pcValue;
    return -2;
  }
  if (strcmp(type, "xsd:unsignedInt") == 0) {
    if (pcValue[0] == '\0') {
      *peFault = TR069_FAULT_EMPTY_STRING;
      return -3;
    }
    errno = 0;
    char *end = nullptr;
    // Example: "4294967295" passes with a 32-bit unsigned int. "4294967296" fails by ERANGE where
    // long is 32 bits, or by the UINT_MAX test where long is wider.
    const unsigned long v = strtoul(pcValue, &end, 10);
    // strtoul takes "-1" as a huge number; an unsignedInt has no sign.
    if (end == pcValue || errno != 0 || v > UINT_MAX || strchr(pcValue, '-') != nullptr) {
      *peFault = TR069_FAULT_NUMBER_FORMAT;
      *ppcArg = pcValue;
      return -4;
    }
    return 0;
  }
  if (strcmp(type, "xsd:string") == 0) {
    // Only the length is checked: 15 characters, the "ddd.ddd.ddd.ddd" layout that the
    // provisioning code classes read.
    if (strcmp(pcName, "Device.DeviceInfo.ProvisioningCode") == 0 && strlen(pcValue) != 15) {
      *peFault = TR069_FAULT_WRONG_FORMAT;
      *ppcArg = pcValue;
      return -5;
    }
    if (strcmp(pcName, "Device.ManagementServer.URL") == 0 && pcValue[0] == '\0') {
      TR069_LOG("the ACS switches TR-069 off");
      // The empty URL still passes and is written; the flag is raised during validation.
      ptTr069->boDisabledByAcs = 1;
    }
  }
  return 0;
}

// Each ParameterValueStruct is validated and, if it passes, written and checked against
// atSetMarks. A failure is recorded and the loop goes on, so when any entry failed the answer is
// the collected fault, while the passing values stay written.
char *xmlSetParameterValuesResponse(xmlDocPtr model, const char *pcAnswer, int *piFault) {
  // Every fault of this method goes out with FaultCode 9003.
  constexpr uint16_t SPV_FAULT_CODE = 9003;
  const CwmpRequest req(pcAnswer);
  if (req.problem() != TR069_FAULT_NONE) {
    return tr069_fault_document(req.problem(), nullptr, req.id(), piFault, SPV_FAULT_CODE);
  }
  const Tr069XPath list(req.doc(), "//SOAP-ENV:Body/cwmp:SetParameterValues/ParameterList/ParameterValueStruct",
                        ptTr069->a1cAcsURN);
  if (list.status() != 0) {
    const TR069_FAULT_ID f =
        list.status() == -3 || list.status() == -4 ? TR069_FAULT_INVALID_ARGUMENTS : TR069_FAULT_INTERNAL;
    return tr069_fault_document(f, nullptr, req.id(), piFault, SPV_FAULT_CODE);
  }
  // TR069_FAULT_INVALID_ARGUMENTS is the overall fault; each failed parameter adds its own entry.
  CwmpFault faults(TR069_FAULT_INVALID_ARGUMENTS, nullptr, req.id(), SPV_FAULT_CODE);
  int errors = 0;
  for (int i = 0; i < list.count(); ++i) {
    const xmlNodePtr pvs = list.node(i);
    const xmlNodePtr value_node = child_named(pvs, "Value");
    const std::string name = tr069_node_text(child_named(pvs, "Name"));
    char value[TR069_VALUE_SIZE];
    char type[TR069_TYPE_SIZE] = "";
    // The value is cut to TR069_VALUE_SIZE before validation, so checks such as the 15-character
    // provisioning code see the cut text.
    tr069_copy_text(value, sizeof value, X(tr069_node_text(value_node).c_str()));
    xmlNodeGetAttrib(value_node, "type", type, sizeof type);
    TR069_FAULT_ID f = TR069_FAULT_NONE;
    const char *arg = nullptr;
    if (validateSetParameterValues(model, name.c_str(), value, type, &f, &arg) != 0) {
      char shown[TR069_NAME_SIZE];
      tr069_copy_text(shown, sizeof shown, X(name.c_str()));
      faults.add_parameter_fault(shown, f, arg);
      ++errors;
      continue;
    }
    char expr[TR069_XPATH_SIZE];
    // The result is not checked because validation already translated this name.
    translateXpathExpression(name.c_str(), expr);
    xmlXPathSetContent(model, expr, value, nullptr);
    for (const SET_MARK &m : atSetMarks) {
      // A flag is raised only after a successful write.
      if (name == m.pcName) ptTr069->*m.pboFlag = 1;
    }
  }
  if (errors > 0) return faults.dump(piFault);
  return tr069_respond(tr069_template(TR069_TPL_SET_PARAMETER_VALUES_RESPONSE), req.id(), piFault);
}

int addObject(xmlNodePtr element, int *piNewInstance) {
  int count = 0;
  int highest = 0;
  int own = 0;
  if (!is_named(element, "Line") || xmlNodeGetInstanceCount(element, "Line", &count, &highest, &own) != 0 ||
      count < 0) {
    return -1;
  }
  const xmlNodePtr parent = element->parent;
  if (highest == 0) {
    const xmlNodePtr line = instance_named(parent, "Line", 0);
    const xmlNodePtr sip = instance_named(parent, "SIPLine", 0);
    if (line == nullptr || sip == nullptr) return -1;
    set_instance(line, 1);
    add_parameter(line, "Enable", "xsd:string", "Enabled");
    add_parameter(line, "SIPRef", "xsd:unsignedInt", "1");
    set_instance(sip, 1);
    for (const char *p : {"URI", "AuthUserName", "AuthPassword"}) add_parameter(sip, p, "xsd:string", "");
  } else {
    const xmlNodePtr line = last_named(parent, "Line");
    const xmlNodePtr sip = last_named(parent, "SIPLine");
    if (sip == nullptr) return -1;
    char ref[12];
    snprintf(ref, sizeof ref, "%d", highest + 1);
    const xmlNodePtr sip_ref = child_named(copy_instance(line, highest + 1), "SIPRef");
    if (sip_ref != nullptr) xmlNodeSetContent(sip_ref, X(ref));
    copy_instance(sip, highest + 1);
  }
  *piNewInstance = highest + 1;
  return 0;
}

int deleteObject(xmlNodePtr element) {
  int count = 0;
  int highest = 0;
  int own = 0;
  if (!is_named(element, "Line")) return -1;
  xmlNodeGetInstanceCount(element, "Line", &count, &highest, &own);
  // own 0 means the name selected the template or no numbered instance.
  if (own == 0) return -2;
  const xmlNodePtr sip = instance_named(element->parent, "SIPLine", own);
  // With more than one line counted, the Line and its SIPLine are removed. The last one instead
  // goes back to an empty instance-0 template, which a later AddObject turns into instance 1.
  if (count > 1) {
    xmlUnlinkNode(element);
    xmlFreeNode(element);
    if (sip != nullptr) {
      xmlUnlinkNode(sip);
      xmlFreeNode(sip);
    }
  } else {
    empty_to_template(element);
    if (sip != nullptr) empty_to_template(sip);
  }
  return 0;
}

char *xmlAddObjectResponse(xmlDocPtr model, const char *pcAnswer, int *piFault) {
  const CwmpRequest req(pcAnswer);
  if (req.problem() != TR069_FAULT_NONE) return tr069_fault_document(req.problem(), nullptr, req.id(), piFault);
  xmlNodePtr element = nullptr;
  const TR069_FAULT_ID f = object_element(model, req, "AddObject", &element);
  if (f != TR069_FAULT_NONE) return tr069_fault_document(f, nullptr, req.id(), piFault);
  int instance = 0;
  if (addObject(element, &instance) != 0) {
    TR069_LOG("AddObject on %s refused", C(element->name));
    return tr069_fault_document(TR069_FAULT_INTERNAL, nullptr, req.id(), piFault);
  }
  const xmlDocPtr resp = tr069_template(TR069_TPL_ADD_OBJECT_RESPONSE);
  if (resp == nullptr) return nullptr;
  char number[12];
  snprintf(number, sizeof number, "%d", instance);
  xmlXPathSetContent(resp, "//cwmp:AddObjectResponse/InstanceNumber", number, nullptr);
  return tr069_respond(resp, req.id(), piFault);
}

char *xmlDeleteObjectResponse(xmlDocPtr model, const char *pcAnswer, int *piFault) {
  const CwmpRequest req(pcAnswer);
  if (req.problem() != TR069_FAULT_NONE) return tr069_fault_document(req.problem(), nullptr, req.id(), piFault);
  xmlNodePtr element = nullptr;
  const TR069_FAULT_ID f = object_element(model, req, "DeleteObject", &element);
  if (f != TR069_FAULT_NONE) return tr069_fault_document(f, nullptr, req.id(), piFault);
  const int rc = deleteObject(element);
  if (rc != 0) {
    // -2 answers as an invalid name; any other failure answers as internal.
    return tr069_fault_document(rc == -2 ? TR069_FAULT_INVALID_NAME : TR069_FAULT_INTERNAL, nullptr, req.id(), piFault);
  }
  return tr069_respond(tr069_template(TR069_TPL_DELETE_OBJECT_RESPONSE), req.id(), piFault);
}
