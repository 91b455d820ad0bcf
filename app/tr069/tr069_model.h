// The TR-069 data model: one XML document parsed from a text compiled into the program, with the
// deployment values of the settings file and this device's connection-request credentials put in.
//
// Objects are elements with Dot="1", parameters elements without it whose text is the value and
// whose xsi:type is the type; Writable="1" marks what the ACS may change; multi-instance objects
// carry instance="n", and an empty element with instance="0" is the template of an object without
// instances.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

extern xmlDocPtr docDataModel;

// Releases the document and parses the model again. 0, or -1 ("error: xmlParseDoc") with
// docDataModel NULL.
int initDataModel();
// Puts the deployment values of the settings file (the built-in ones where it has none) and the
// connection-request credentials into docDataModel; initDataModel does so after every parse.
void tr069_apply_settings();

// The value of a parameter of a model document by its TR-069 name, cut to size - 1 characters; ""
// when the name selects nothing.
void tr069_model_value(xmlDocPtr doc, const char *pcName, char *pcValue, std::size_t size);
// Writes a parameter of a model document by its TR-069 name. 0, or a negative result of the
// XPath member.
int tr069_model_set(xmlDocPtr doc, const char *pcName, const char *pcValue);

// Parses a text compiled into the program (the model or a document template): blanks between
// elements dropped, no network, no entities. NULL when it does not parse.
xmlDocPtr tr069_parse_builtin(const char *pcText);
