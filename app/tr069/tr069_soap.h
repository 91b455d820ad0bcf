// The frame of the CWMP documents: the compiled-in templates, the fault table, reading a received
// ACS request and dumping a document for the transfer.
//
// Documents handed out are libxml2 allocations dumped as formatted UTF-8 text; whoever takes one
// frees it with tr069_free_document.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum TR069_TEMPLATE_ID : uint8_t {
  TR069_TPL_INFORM,
  TR069_TPL_GET_RPC_METHODS_RESPONSE,
  TR069_TPL_GET_PARAMETER_VALUES_RESPONSE,
  TR069_TPL_GET_PARAMETER_NAMES_RESPONSE,
  TR069_TPL_SET_PARAMETER_VALUES_RESPONSE,
  TR069_TPL_ADD_OBJECT_RESPONSE,
  TR069_TPL_DELETE_OBJECT_RESPONSE,
  TR069_TPL_FAULT,
};

// A fresh copy of a template, NULL when it does not parse (logged).
xmlDocPtr tr069_template(TR069_TEMPLATE_ID eId);

// The faults this device sends, each a code and a text ("%s" stands for the argument).
enum TR069_FAULT_ID : uint8_t {
  TR069_FAULT_NONE,
  TR069_FAULT_METHOD_NOT_SUPPORTED,
  TR069_FAULT_INTERNAL,
  TR069_FAULT_ID_EMPTY,
  TR069_FAULT_NO_PARAMETER_NAMES_NODE,
  TR069_FAULT_NO_PARAMETER_NAMES,
  TR069_FAULT_NO_PARAMETER_PATH_NODE,
  TR069_FAULT_NO_NEXT_LEVEL_NODE,
  TR069_FAULT_NO_OBJECT_NAME_NODE,
  TR069_FAULT_NO_PARAMETER_KEY_NODE,
  TR069_FAULT_NO_EVENT_NODE,
  TR069_FAULT_INVALID_ARGUMENTS,
  TR069_FAULT_INVALID_NAME,
  TR069_FAULT_NO_PARAMETERS,
  TR069_FAULT_NEXT_LEVEL_DOT,
  TR069_FAULT_INVALID_TYPE,
  TR069_FAULT_INVALID_VALUE,
  TR069_FAULT_EMPTY_STRING,
  TR069_FAULT_NUMBER_FORMAT,
  TR069_FAULT_WRONG_FORMAT,
  TR069_FAULT_NOT_WRITABLE,
};
struct TR069_FAULT_ENTRY_TYPE {
  uint16_t wCode;
  const char *pcText;
};
const TR069_FAULT_ENTRY_TYPE *tr069_fault_entry(TR069_FAULT_ID eId);

inline constexpr std::size_t TR069_CWMP_ID_SIZE = 257;

// An ACS request: the part of the received text from "<SOAP-ENV:Envelope" on, parsed without
// network access and without entities (SOAP forbids a document type), and its cwmp:ID (cwmp bound
// to the ACS's URN).
class CwmpRequest {
 public:
  explicit CwmpRequest(const char *pcAnswer);
  ~CwmpRequest();
  CwmpRequest(const CwmpRequest &) = delete;
  CwmpRequest &operator=(const CwmpRequest &) = delete;
  // TR069_FAULT_NONE, TR069_FAULT_INTERNAL (missing or unusable request) or TR069_FAULT_ID_EMPTY.
  TR069_FAULT_ID problem() const { return problem_; }
  xmlDocPtr doc() const { return doc_; }
  const char *id() const { return id_; }
  // The whole text of the first element the expression selects; false when none.
  bool text(const char *pcExpr, std::string *out) const;
  // True when the expression selects an element.
  bool has(const char *pcExpr) const;

 private:
  xmlDocPtr doc_ = nullptr;
  char id_[TR069_CWMP_ID_SIZE] = "";
  TR069_FAULT_ID problem_ = TR069_FAULT_NONE;
};

// A fault document: faultcode "Client", faultstring "CWMP fault", FaultCode and FaultString of the
// fault (the code replaced by wCode when that is not 0), cwmp:ID the request's when not empty.
class CwmpFault {
 public:
  CwmpFault(TR069_FAULT_ID eId, const char *pcArg, const char *pcRequestId, uint16_t wCode = 0);
  ~CwmpFault();
  CwmpFault(const CwmpFault &) = delete;
  CwmpFault &operator=(const CwmpFault &) = delete;
  // Adds a SetParameterValuesFault {ParameterName, FaultCode, FaultString}.
  void add_parameter_fault(const char *pcName, TR069_FAULT_ID eId, const char *pcArg);
  // The dumped document (NULL when the template did not parse); *piFault = its FaultCode.
  char *dump(int *piFault);

 private:
  xmlDocPtr doc_ = nullptr;
  uint16_t code_ = 0;
};

// The fault document of one fault (see CwmpFault).
char *tr069_fault_document(TR069_FAULT_ID eId, const char *pcArg, const char *pcRequestId, int *piFault,
                           uint16_t wCode = 0);
// Sets the response's cwmp:ID, dumps it and frees it; *piFault = 0. NULL for a NULL document.
char *tr069_respond(xmlDocPtr response, const char *pcRequestId, int *piFault);
// The document as formatted UTF-8 text.
char *tr069_dump(xmlDocPtr doc);
void tr069_free_document(char *pcDocument);

// Element builders.
void addEventToInformRequest(xmlNodePtr event, const char *pcEventCode);
void addParameterValueToResponse(xmlNodePtr list, const char *pcName, const char *pcType, const char *pcValue);
void addParameterNameToResponse(xmlNodePtr list, const char *pcName, const char *pcWritable);
void addSetParameterValuesFault(xmlNodePtr fault, const char *pcName, const char *pcCode, const char *pcText);

// The first element of a document that the expression selects (cwmp bound to the templates' URN).
xmlNodePtr tr069_template_node(xmlDocPtr doc, const char *pcExpr);
// Sets the SOAP-ENC:arrayType of the document's first "//<element>" to "<kind>[count]".
void tr069_set_array_type(xmlDocPtr doc, const char *pcElement, const char *pcKind, int count);
