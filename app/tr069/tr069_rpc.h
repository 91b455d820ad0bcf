// The responses to the ACS's requests. Every builder takes the data model and the received answer
// text (HTTP head included) and returns the document to post (tr069_free_document frees it) with
// *piFault = 0 for a response or the FaultCode of a fault document; NULL only when a compiled-in
// template does not parse. ACS parameter names are checked before any expression is built from
// them (9005 otherwise).
#pragma once

#include <libxml/tree.h>

#include "tr069/tr069_soap.h"

using TR069_BUILDER = char *(*)(xmlDocPtr model, const char *pcAnswer, int *piFault);

char *xmlGetRpcMethodsResponse(xmlDocPtr model, const char *pcAnswer, int *piFault);
// Fault 9000 "Method <a1cRpcMethodName> not supported", whatever the answer held.
char *xmlRpcMethodNotSupported(xmlDocPtr model, const char *pcAnswer, int *piFault);
char *xmlSetParameterValuesResponse(xmlDocPtr model, const char *pcAnswer, int *piFault);
char *xmlGetParameterValuesResponse(xmlDocPtr model, const char *pcAnswer, int *piFault);
char *xmlGetParameterNamesResponse(xmlDocPtr model, const char *pcAnswer, int *piFault);
char *xmlAddObjectResponse(xmlDocPtr model, const char *pcAnswer, int *piFault);
char *xmlDeleteObjectResponse(xmlDocPtr model, const char *pcAnswer, int *piFault);

// Whether the ACS may write the value of that type to the named parameter: 0, or a negative
// result with the fault (and *ppcArg, the text its "%s" stands for).
int validateSetParameterValues(xmlDocPtr model, const char *pcName, const char *pcValue, const char *pcType,
                               TR069_FAULT_ID *peFault, const char **ppcArg);

// A new instance of the Line object (and of its SIPLine): the template filled, or the last
// instances copied with their values. 0 and the new number, or -1 for an element that is not a
// Line instance or template.
int addObject(xmlNodePtr element, int *piNewInstance);
// Removes a Line instance with its SIPLine; the last one becomes the template again. 0, -1 for an
// element that is not a Line, -2 for a template.
int deleteObject(xmlNodePtr element);

// Adds the ParameterInfoStruct entries of the path (the element it selects) to the list and
// returns their number.
int getParameterNames(xmlNodePtr node, const char *pcPath, bool boNextLevel, xmlNodePtr list);
