// Path helpers of the TR-069 data model: TR-069 parameter names to XPath expressions and back,
// the XPath members that read and write one node, and node helpers.
//
// Every XPath member makes a context on the document with the prefixes xsd, xsi, SOAP-ENV,
// SOAP-ENC and cwmp (bound to the URN passed, TR069_DEFAULT_URN when none), evaluates the
// expression and works on the first node of the result. Results: 0, -1 no context ("error:
// xmlXPathContext"), -2 the expression does not evaluate, -3 and -4 as each member says. A member
// that finds no node changes neither the document nor its outputs.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstddef>
#include <string>

inline constexpr std::size_t TR069_XPATH_SIZE = 257;  // expression, with the terminating zero
inline constexpr std::size_t TR069_NAME_SIZE = 257;   // parameter name
inline constexpr std::size_t TR069_VALUE_SIZE = 257;  // parameter value
inline constexpr std::size_t TR069_TYPE_SIZE = 33;    // parameter type

inline constexpr const char *NS_XSD = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char *NS_XSI = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char *NS_SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char *NS_SOAP_ENC = "http://schemas.xmlsoap.org/soap/encoding/";

// One evaluated expression; frees its result with itself. Every expression is evaluated in the
// process's one XPath context (setting a context up costs far more than most evaluations), which
// holds nothing of one evaluation into the next.
class Tr069XPath {
 public:
  Tr069XPath(xmlDocPtr doc, const char *pcExpr, const char *pcUrn);
  ~Tr069XPath();
  Tr069XPath(const Tr069XPath &) = delete;
  Tr069XPath &operator=(const Tr069XPath &) = delete;
  // 0, -1 no context, -2 the expression does not evaluate, -3 no node set, -4 an empty node set.
  int status() const { return status_; }
  int count() const { return status_ == 0 ? obj_->nodesetval->nodeNr : 0; }
  xmlNodePtr node(int i = 0) const { return status_ == 0 ? obj_->nodesetval->nodeTab[i] : nullptr; }

 private:
  xmlXPathObjectPtr obj_ = nullptr;
  int status_ = -1;
};

// A TR-069 parameter name: segments separated by '.', each a name of letters, digits, '_' and '-'
// that starts with a letter or '_', or an instance number (digits) that follows a name and is
// followed by '.'; at most TR069_NAME_SIZE - 1 characters; an optional final '.'. The empty name
// counts as valid. Outside names are checked here before any expression is built from them.
bool tr069_name_is_valid(const char *pcName);

// The XPath expression of a parameter name: "//" and the segments joined by "/", each instance
// number as the predicate [@instance='n'] (without leading zeros) on the name before it, a final
// '.' dropped; "" gives "//". Returns 0, or -1 (pcXpath "") for a name that tr069_name_is_valid
// refuses or whose expression exceeds TR069_XPATH_SIZE - 1 characters.
int translateXpathExpression(const char *pcName, char *pcXpath);

// Value and type of the first node: the value (cut to valueSize - 1) only when the node has
// children and is not an object (Dot="1"); the type (its type attribute, xsi:type or plain) always,
// "" when it has none. -3 no node set, -4 empty node set.
int xmlXPathGetContent(xmlDocPtr doc, const char *pcExpr, char *pcValue, std::size_t valueSize, char *pcType,
                       std::size_t typeSize, const char *pcUrn);
// Sets the text of the first node's first child, or of the node itself when it has none. The
// text is taken as text (no markup, no entities). -3 no node ("error: nodeTab").
int xmlXPathSetContent(xmlDocPtr doc, const char *pcExpr, const char *pcText, const char *pcUrn);
// The text of the selected attribute (an element path followed by "/@Name"). -3 an attribute
// without text, -4 no attribute.
int xmlXPathGetAttribute(xmlDocPtr doc, const char *pcExpr, char *pcValue, std::size_t valueSize, const char *pcUrn);
// Sets the selected attribute on the element that owns it. -3 no attribute ("error: nodeTab").
int xmlXPathSetAttribute(xmlDocPtr doc, const char *pcExpr, const char *pcValue, const char *pcUrn);
// The element name of the first node. -3 no node set, -4 empty node set.
int xmlXPathGetFirstChildName(xmlDocPtr doc, const char *pcExpr, char *pcName, std::size_t nameSize, const char *pcUrn);

// 0 and the attribute's value (cut to valueSize - 1), -1 when the node has no such attribute.
int xmlNodeGetAttrib(xmlNodePtr node, const char *pcName, char *pcValue, std::size_t valueSize);
// 0 when the attribute exists and was set, -1 otherwise (no attribute is made).
int xmlNodeSetAttrib(xmlNodePtr node, const char *pcName, const char *pcValue);
// An object of the model (Dot="1"), not a parameter.
bool tr069_is_object(xmlNodePtr node);
// The node carries an instance attribute (an instance or the template of a multi-instance object).
bool tr069_has_instance(xmlNodePtr node);
// The node's instance number (its instance attribute, 0 when it has none).
int tr069_instance_of(xmlNodePtr node);
// The instances of the object named pcObject among the node's parent's children. *pdwOwn = the
// node's instance number. Result 0 with *piCount instances and the *piHighest number; a template
// (instance "0") gives count 0 and highest 0; none found gives count -3 and highest 0. No node:
// count -2, result -1; no parent element or the object "Device": count -1, result -1.
int xmlNodeGetInstanceCount(xmlNodePtr node, const char *pcObject, int *piCount, int *piHighest, int *piOwn);
// The TR-069 name of an element: the element names from the root down, each followed by "." and
// its instance number when it has one other than "0", joined by "." (no final '.'). Returns 0, or
// -1 (pcPath "") when the name needs more than pathSize - 1 characters.
int xmlNodeGetFullPath(xmlNodePtr node, char *pcPath, std::size_t pathSize);
// An instance path ending in ".<digits>." loses the digits and the final '.': 0. -1 when the path
// does not end with '.', -2 when it is empty; other paths ending with '.' stay as they are.
int removeLastInstanceFromPath(char *pcPath);
// A newly allocated copy of the text with every occurrence of pattern replaced (the caller frees
// it), or NULL when memory runs out. An empty pattern replaces nothing.
char *repl_str(const char *pcText, const char *pcPattern, const char *pcReplacement);

// The text content of a node ("" for none).
std::string tr069_node_text(xmlNodePtr node);
// Copies a libxml2 text into a field, cut to size - 1 characters ("" for NULL).
void tr069_copy_text(char *pcOut, std::size_t size, const xmlChar *text);
