// Path helpers of the data model.
#include "tr069/tr069_xpath.h"

#include <libxml/xpathInternals.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"

namespace {

const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }
const char *C(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-'; }
bool all_digits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool is_name(const std::string &s) {
  if (s.empty() || !name_start(s[0])) return false;
  for (const char c : s) {
    if (!name_char(c)) return false;
  }
  return true;
}

// The name's expression, or false for a name that is not a parameter name.
bool build_expression(const char *pcName, std::string *out) {
  // At most TR069_NAME_SIZE bytes are read, so a name of that length or longer is refused by the
  // next check.
  const std::string name(pcName, strnlen(pcName, TR069_NAME_SIZE));
  if (name.size() >= TR069_NAME_SIZE) return false;
  *out = "//";
  std::size_t start = 0;
  bool after_name = false;
  // Each dot-separated segment becomes one step. For example, "Device.WANDevice.01.Name" gives
  // "//Device/WANDevice[@instance='1']/Name": leading zeros are dropped. An empty segment, as in
  // "A..B", fails is_name. A trailing dot ends the loop without adding a step.
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    const bool last = dot == std::string::npos;
    if (last) dot = name.size();
    const std::string seg = name.substr(start, dot - start);
    if (all_digits(seg)) {
      // An instance number qualifies the object before it and is followed by a dot.
      if (!after_name || last) return false;
      const std::size_t nz = seg.find_first_not_of('0');
      *out += "[@instance='" + (nz == std::string::npos ? std::string("0") : seg.substr(nz)) + "']";
      after_name = false;
    } else if (is_name(seg)) {
      if (start > 0) *out += "/";
      *out += seg;
      after_name = true;
    } else {
      return false;
    }
    start = dot + 1;
  }
  // Keeping the expression below TR069_XPATH_SIZE lets translateXpathExpression copy it with its
  // terminator without a size check.
  return out->size() < TR069_XPATH_SIZE;
}

const char *urn_or_default(const char *pcUrn) {
  return pcUrn != nullptr && pcUrn[0] != '\0' ? pcUrn : TR069_DEFAULT_URN;
}

}  // namespace

void tr069_copy_text(char *pcOut, std::size_t size, const xmlChar *text) {
  if (size == 0) return;
  const char *s = text != nullptr ? C(text) : "";
  std::size_t n = strnlen(s, size);
  // When the text fills the buffer, step back over UTF-8 continuation bytes (10xxxxxx). For
  // example, size 4 with "ab" followed by the two bytes of "é" starts at n=3, a continuation byte,
  // and stops at n=2, so only "ab" is kept.
  if (n >= size) {
    // Cut at a character boundary: the outputs are UTF-8 documents again.
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(pcOut, s, n);
  pcOut[n] = '\0';
}

std::string tr069_node_text(xmlNodePtr node) {
  xmlChar *t = node != nullptr ? xmlNodeGetContent(node) : nullptr;
  std::string s = t != nullptr ? C(t) : "";
  xmlFree(t);
  return s;
}

namespace {

// The process's XPath context for `doc`, with the fixed namespaces and "cwmp" for `urn`: made once;
// each use sets the document, the context node and position anew, so nothing of an evaluation
// reaches the next. NULL (logged) when it cannot be had.
xmlXPathContextPtr context_for(xmlDocPtr doc, const char *urn) {
  // Both statics live for the whole process. cwmp records which URN is registered under the "cwmp"
  // prefix, so the prefix is registered again only when the URN changes.
  static xmlXPathContextPtr ctx = nullptr;
  static std::string cwmp;
  if (ctx == nullptr) {
    ctx = xmlXPathNewContext(doc);
    if (ctx == nullptr) return nullptr;
    xmlXPathRegisterNs(ctx, X("xsd"), X(NS_XSD));
    xmlXPathRegisterNs(ctx, X("xsi"), X(NS_XSI));
    xmlXPathRegisterNs(ctx, X("SOAP-ENV"), X(NS_SOAP_ENV));
    xmlXPathRegisterNs(ctx, X("SOAP-ENC"), X(NS_SOAP_ENC));
    cwmp.clear();
  }
  // If registration fails, cwmp is cleared so that the next call tries again.
  if (cwmp.empty() || cwmp != urn) {
    if (xmlXPathRegisterNs(ctx, X("cwmp"), X(urn)) != 0) {
      cwmp.clear();
      return nullptr;
    }
    cwmp = urn;
  }
  // Rebinding the document and resetting the node and position make each evaluation start fresh on
  // a shared context.
  ctx->doc = doc;
  ctx->node = nullptr;
  ctx->contextSize = -1;
  ctx->proximityPosition = -1;
  return ctx;
}

}  // namespace

Tr069XPath::Tr069XPath(xmlDocPtr doc, const char *pcExpr, const char *pcUrn) {
  const xmlXPathContextPtr ctx = doc != nullptr ? context_for(doc, urn_or_default(pcUrn)) : nullptr;
  if (ctx == nullptr) {
    TR069_LOG("error: xmlXPathContext");
    status_ = -1;
    return;
  }
  obj_ = xmlXPathEvalExpression(X(pcExpr), ctx);
  // The document may be freed before the next evaluation: the context keeps no hold on it.
  ctx->doc = nullptr;
  ctx->node = nullptr;
  // -2 means the evaluation failed, -3 that the result is not a node set, and -4 that it matched
  // nothing. 0 guarantees at least one matched node for the callers.
  if (obj_ == nullptr) {
    status_ = -2;
  } else if (obj_->type != XPATH_NODESET || obj_->nodesetval == nullptr) {
    status_ = -3;
  } else if (obj_->nodesetval->nodeNr == 0) {
    status_ = -4;
  } else {
    status_ = 0;
  }
}

Tr069XPath::~Tr069XPath() {
  if (obj_ != nullptr) xmlXPathFreeObject(obj_);
}

bool tr069_name_is_valid(const char *pcName) {
  std::string expr;
  return pcName != nullptr && build_expression(pcName, &expr);
}

int translateXpathExpression(const char *pcName, char *pcXpath) {
  std::string expr;
  if (pcName == nullptr || !build_expression(pcName, &expr)) {
    pcXpath[0] = '\0';
    return -1;
  }
  // The copy relies on build_expression having kept the expression within TR069_XPATH_SIZE bytes.
  memcpy(pcXpath, expr.c_str(), expr.size() + 1);
  return 0;
}

int xmlXPathGetContent(xmlDocPtr doc, const char *pcExpr, char *pcValue, std::size_t valueSize, char *pcType,
                       std::size_t typeSize, const char *pcUrn) {
  const Tr069XPath q(doc, pcExpr, pcUrn);
  if (q.status() != 0) return q.status();
  const xmlNodePtr n = q.node();
  // Objects (Dot="1") and childless elements leave pcValue untouched. pcType is cleared and then
  // filled only if a type attribute exists.
  if (n->children != nullptr && !tr069_is_object(n)) {
    xmlChar *content = xmlNodeGetContent(n);
    tr069_copy_text(pcValue, valueSize, content);
    xmlFree(content);
  }
  pcType[0] = '\0';
  xmlNodeGetAttrib(n, "type", pcType, typeSize);
  return 0;
}

int xmlXPathSetContent(xmlDocPtr doc, const char *pcExpr, const char *pcText, const char *pcUrn) {
  const Tr069XPath q(doc, pcExpr, pcUrn);
  // Both kinds of miss, a result that is not a node set or one that is empty, are reported as -3.
  if (q.status() == -3 || q.status() == -4) {
    TR069_LOG("error: nodeTab");
    return -3;
  }
  if (q.status() != 0) return q.status();
  xmlNodePtr n = q.node();
  // When the match has children, its first child is written. For an element, clearing and then
  // adding stores pcText as literal text, whereas xmlNodeSetContent on an element would parse '&'
  // as an entity reference.
  if (n->children != nullptr) n = n->children;
  if (n->type == XML_TEXT_NODE) {
    xmlNodeSetContent(n, X(pcText));  // a text node takes the text as it is
  } else {
    xmlNodeSetContent(n, nullptr);
    xmlNodeAddContent(n, X(pcText));
  }
  return 0;
}

int xmlXPathGetAttribute(xmlDocPtr doc, const char *pcExpr, char *pcValue, std::size_t valueSize, const char *pcUrn) {
  const Tr069XPath q(doc, pcExpr, pcUrn);
  // Here both kinds of miss give -4. A match without children, such as an attribute with no value,
  // gives -3.
  if (q.status() == -3 || q.status() == -4) return -4;
  if (q.status() != 0) return q.status();
  if (q.node()->children == nullptr) return -3;
  xmlChar *text = xmlNodeGetContent(q.node());
  tr069_copy_text(pcValue, valueSize, text);
  xmlFree(text);
  return 0;
}

int xmlXPathSetAttribute(xmlDocPtr doc, const char *pcExpr, const char *pcValue, const char *pcUrn) {
  const Tr069XPath q(doc, pcExpr, pcUrn);
  // Only an attribute node can be set; a match of any other kind is reported like a miss.
  if (q.status() == -3 || q.status() == -4 || (q.status() == 0 && q.node()->type != XML_ATTRIBUTE_NODE)) {
    TR069_LOG("error: nodeTab");
    return -3;
  }
  if (q.status() != 0) return q.status();
  const xmlNodePtr attr = q.node();
  // Setting the value through the owning element, with the attribute's own namespace and name,
  // replaces the existing value.
  xmlSetNsProp(attr->parent, attr->ns, attr->name, X(pcValue));
  return 0;
}

int xmlXPathGetFirstChildName(xmlDocPtr doc, const char *pcExpr, char *pcName, std::size_t nameSize,
                              const char *pcUrn) {
  const Tr069XPath q(doc, pcExpr, pcUrn);
  // Misses are logged here but still returned with their own codes.
  if (q.status() == -3 || q.status() == -4) TR069_LOG("error: xmlXPathEvalExpression");
  if (q.status() != 0) return q.status();
  tr069_copy_text(pcName, nameSize, q.node()->name);
  return 0;
}

int xmlNodeGetAttrib(xmlNodePtr node, const char *pcName, char *pcValue, std::size_t valueSize) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return -1;
  xmlChar *v = xmlGetProp(node, X(pcName));
  if (v == nullptr) return -1;
  tr069_copy_text(pcValue, valueSize, v);
  xmlFree(v);
  return 0;
}

int xmlNodeSetAttrib(xmlNodePtr node, const char *pcName, const char *pcValue) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return -1;
  const xmlAttrPtr attr = xmlHasProp(node, X(pcName));
  if (attr == nullptr) return -1;
  xmlSetNsProp(node, attr->ns, attr->name, X(pcValue));
  return 0;
}

bool tr069_is_object(xmlNodePtr node) {
  char dot[2] = "";
  return xmlNodeGetAttrib(node, "Dot", dot, sizeof dot) == 0 && strcmp(dot, "1") == 0;
}

bool tr069_has_instance(xmlNodePtr node) {
  char text[12];
  return xmlNodeGetAttrib(node, "instance", text, sizeof text) == 0;
}

int tr069_instance_of(xmlNodePtr node) {
  char text[12] = "";
  if (xmlNodeGetAttrib(node, "instance", text, sizeof text) != 0) return 0;
  // A missing or non-numeric instance attribute gives 0, the same value a template has.
  return static_cast<int>(strtol(text, nullptr, 10));
}

int xmlNodeGetInstanceCount(xmlNodePtr node, const char *pcObject, int *piCount, int *piHighest, int *piOwn) {
  *piCount = 0;
  *piHighest = 0;
  if (node == nullptr) {
    *piCount = -2;
    return -1;
  }
  *piOwn = tr069_instance_of(node);
  // Without an element parent, or for the object "Device", there are no siblings to count, so the
  // count is -1.
  if (node->parent == nullptr || node->parent->type != XML_ELEMENT_NODE || strcmp(pcObject, "Device") == 0) {
    *piCount = -1;
    return -1;
  }
  for (xmlNodePtr c = node->parent->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || strcmp(C(c->name), pcObject) != 0) continue;
    char text[12];
    if (xmlNodeGetAttrib(c, "instance", text, sizeof text) != 0) continue;
    const int n = static_cast<int>(strtol(text, nullptr, 10));
    // A template sibling resets both outputs to 0 and ends the scan, even after other instances
    // were counted.
    if (n == 0) {  // the template: no instance yet
      *piCount = 0;
      *piHighest = 0;
      return 0;
    }
    ++*piCount;
    if (n > *piHighest) *piHighest = n;
  }
  // -3 means no sibling of that name carries an instance attribute.
  if (*piCount == 0) *piCount = -3;
  return 0;
}

int xmlNodeGetFullPath(xmlNodePtr node, char *pcPath, std::size_t pathSize) {
  std::string path;
  // Walks up through element ancestors and prepends each name with its instance number, skipping
  // instance 0. For example, Name under WANDevice instance 2 under Device gives
  // "Device.WANDevice.2.Name".
  for (xmlNodePtr n = node; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent) {
    std::string part = C(n->name);
    char inst[12];
    if (xmlNodeGetAttrib(n, "instance", inst, sizeof inst) == 0 && strcmp(inst, "0") != 0)
      part += std::string(".") + inst;
    path = path.empty() ? part : part + "." + path;
  }
  if (path.size() >= pathSize) {
    if (pathSize > 0) pcPath[0] = '\0';
    return -1;
  }
  memcpy(pcPath, path.c_str(), path.size() + 1);
  return 0;
}

int removeLastInstanceFromPath(char *pcPath) {
  const std::size_t len = strlen(pcPath);
  if (len == 0) return -2;
  // Only a path that ends in "." is changed. In "A.B.3.", the digits before the final dot are
  // found, and because a dot precedes them the path is cut to "A.B.". A path like "A.B." stays
  // unchanged and still returns 0.
  if (pcPath[len - 1] != '.') return -1;
  std::size_t i = len - 1;
  while (i > 0 && pcPath[i - 1] >= '0' && pcPath[i - 1] <= '9') --i;
  if (i < len - 1 && i > 0 && pcPath[i - 1] == '.') pcPath[i] = '\0';
  return 0;
}

char *repl_str(const char *pcText, const char *pcPattern, const char *pcReplacement) {
  const std::size_t plen = strlen(pcPattern);
  const std::size_t rlen = strlen(pcReplacement);
  std::size_t count = 0;
  // An empty pattern counts no matches, so the text is copied unchanged.
  if (plen > 0) {
    // Each search resumes after the previous match, so matches never overlap.
    for (const char *p = strstr(pcText, pcPattern); p != nullptr; p = strstr(p + plen, pcPattern)) ++count;
  }
  const std::size_t tlen = strlen(pcText);
  // The exact output size is computed in advance. For example, "a.b.c" with "." replaced by "::"
  // has count 2, so the length is 5-2+4=7.
  const std::size_t out_len = tlen - count * plen + count * rlen;
  // The result is allocated with malloc for the caller; NULL is returned when the allocation
  // fails.
  char *out = static_cast<char *>(malloc(out_len + 1));
  if (out == nullptr) return nullptr;
  char *w = out;
  const char *r = pcText;
  for (std::size_t i = 0; i < count; ++i) {
    const char *p = strstr(r, pcPattern);
    memcpy(w, r, static_cast<std::size_t>(p - r));
    w += p - r;
    memcpy(w, pcReplacement, rlen);
    w += rlen;
    r = p + plen;
  }
  memcpy(w, r, strlen(r) + 1);
  return out;
}
