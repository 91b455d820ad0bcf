// libxml2, loaded by the module that first calls it (late_load.h).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "appcore/late/late_load.h"

namespace {

// The handle is opened on the first call of any wrapper below, or on the first free through
// xmlFree, whichever comes first in the process.
LATE_LIBRARY g_xml2{LATE_SONAME_XML2};

// xmlFree is the library's variable: its value at the time of the call is the function that frees
// what the library handed out.
void late_xml_free(void *p) { (*static_cast<xmlFreeFunc *>(late_symbol(g_xml2, "xmlFree")))(p); }

}  // namespace

// Code built against the header reads this program's xmlFree variable. It starts as late_xml_free,
// which looks up the library's own xmlFree on every call, with no slot to keep it, and calls the
// function that variable holds at that moment.
xmlFreeFunc xmlFree = late_xml_free;

void xmlInitParser() { LATE_FN(g_xml2, xmlInitParser)(); }
// The document handed back belongs to the caller until xmlFreeDoc releases it, along with every
// node still linked into it.
xmlDocPtr xmlReadMemory(const char *buffer, int size, const char *url, const char *encoding, int options) {
  return LATE_FN(g_xml2, xmlReadMemory)(buffer, size, url, encoding, options);
}
void xmlFreeDoc(xmlDocPtr doc) { LATE_FN(g_xml2, xmlFreeDoc)(doc); }
void xmlFreeNode(xmlNodePtr node) { LATE_FN(g_xml2, xmlFreeNode)(node); }
// The text comes from the library's allocator and is released with xmlFree, which here reaches the
// library's own deallocator through late_xml_free.
void xmlDocDumpFormatMemoryEnc(xmlDocPtr doc, xmlChar **text, int *length, const char *encoding, int format) {
  LATE_FN(g_xml2, xmlDocDumpFormatMemoryEnc)(doc, text, length, encoding, format);
}

xmlNodePtr xmlAddChild(xmlNodePtr parent, xmlNodePtr node) { return LATE_FN(g_xml2, xmlAddChild)(parent, node); }
xmlNodePtr xmlAddNextSibling(xmlNodePtr node, xmlNodePtr next) { return LATE_FN(g_xml2, xmlAddNextSibling)(node, next); }
xmlNodePtr xmlCopyNode(xmlNodePtr node, int recursive) { return LATE_FN(g_xml2, xmlCopyNode)(node, recursive); }
// A node unlinked from its document is no longer freed with it; it is released with xmlFreeNode.
void xmlUnlinkNode(xmlNodePtr node) { LATE_FN(g_xml2, xmlUnlinkNode)(node); }
xmlNodePtr xmlNewDocRawNode(xmlDocPtr doc, xmlNsPtr ns, const xmlChar *name, const xmlChar *content) {
  return LATE_FN(g_xml2, xmlNewDocRawNode)(doc, ns, name, content);
}
// The content comes back as a copy from the library's allocator, released with xmlFree; the same
// holds for xmlGetProp's answer.
xmlChar *xmlNodeGetContent(const xmlNode *node) { return LATE_FN(g_xml2, xmlNodeGetContent)(node); }
void xmlNodeSetContent(xmlNodePtr node, const xmlChar *content) { LATE_FN(g_xml2, xmlNodeSetContent)(node, content); }
void xmlNodeAddContent(xmlNodePtr node, const xmlChar *content) { LATE_FN(g_xml2, xmlNodeAddContent)(node, content); }

xmlChar *xmlGetProp(const xmlNode *node, const xmlChar *name) { return LATE_FN(g_xml2, xmlGetProp)(node, name); }
xmlAttrPtr xmlHasProp(const xmlNode *node, const xmlChar *name) { return LATE_FN(g_xml2, xmlHasProp)(node, name); }
xmlAttrPtr xmlNewProp(xmlNodePtr node, const xmlChar *name, const xmlChar *value) {
  return LATE_FN(g_xml2, xmlNewProp)(node, name, value);
}
xmlAttrPtr xmlNewNsProp(xmlNodePtr node, xmlNsPtr ns, const xmlChar *name, const xmlChar *value) {
  return LATE_FN(g_xml2, xmlNewNsProp)(node, ns, name, value);
}
xmlAttrPtr xmlSetNsProp(xmlNodePtr node, xmlNsPtr ns, const xmlChar *name, const xmlChar *value) {
  return LATE_FN(g_xml2, xmlSetNsProp)(node, ns, name, value);
}
xmlNsPtr xmlSearchNsByHref(xmlDocPtr doc, xmlNodePtr node, const xmlChar *href) {
  return LATE_FN(g_xml2, xmlSearchNsByHref)(doc, node, href);
}

xmlXPathContextPtr xmlXPathNewContext(xmlDocPtr doc) { return LATE_FN(g_xml2, xmlXPathNewContext)(doc); }
void xmlXPathFreeContext(xmlXPathContextPtr context) { LATE_FN(g_xml2, xmlXPathFreeContext)(context); }
int xmlXPathRegisterNs(xmlXPathContextPtr context, const xmlChar *prefix, const xmlChar *uri) {
  return LATE_FN(g_xml2, xmlXPathRegisterNs)(context, prefix, uri);
}
// The result object belongs to the caller until xmlXPathFreeObject releases it; the context is
// released separately with xmlXPathFreeContext.
xmlXPathObjectPtr xmlXPathEvalExpression(const xmlChar *expression, xmlXPathContextPtr context) {
  return LATE_FN(g_xml2, xmlXPathEvalExpression)(expression, context);
}
void xmlXPathFreeObject(xmlXPathObjectPtr object) { LATE_FN(g_xml2, xmlXPathFreeObject)(object); }
