// GetParameterNames: the names under a path of the data model.
#include <cstdio>
#include <cstring>
#include <string>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_rpc.h"
#include "tr069/tr069_xpath.h"

namespace {

// libxml names are unsigned xmlChar strings; this cast lets them go to strcmp.
const char *C(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

// Appends ParameterInfoStruct entries to one response list and counts them for the array type set
// after the walk.
class NameList {
 public:
  explicit NameList(xmlNodePtr list) : list_(list) {}
  int count() const { return count_; }

  void add(const std::string &name, const char *pcWritable) {
    addParameterNameToResponse(list_, name.c_str(), pcWritable);
    ++count_;
  }
  // An element under its full name (objects with a final '.') and its own Writable.
  void add_element(xmlNodePtr e, const char *pcWritable = nullptr) {
    add(full_name(e), pcWritable != nullptr ? pcWritable : writable(e));
  }
  // An instance (or template) element under the name of its object.
  void add_object_of(xmlNodePtr e, const char *pcWritable = nullptr) {
    // One more than the path buffer of full_name, for the '.' that it appends to an object's path.
    char name[TR069_NAME_SIZE + 1];
    snprintf(name, sizeof name, "%s", full_name(e).c_str());
    removeLastInstanceFromPath(name);
    add(name, pcWritable != nullptr ? pcWritable : writable(e));
  }
  // Every descendant in document order; an instance 1 is preceded by its object's name.
  void add_subtree(xmlNodePtr e) {
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      // Only instance 1 is preceded by the object name, so each set of instances names its object
      // once.
      if (tr069_has_instance(c) && tr069_instance_of(c) == 1) add_object_of(c);
      add_element(c);
      add_subtree(c);
    }
  }

 private:
  // The '.' is added only to objects, so "Device.DeviceInfo." and "Device.DeviceInfo.Manufacturer"
  // differ in that.
  static std::string full_name(xmlNodePtr e) {
    char path[TR069_NAME_SIZE];
    xmlNodeGetFullPath(e, path, sizeof path);
    return std::string(path) + (tr069_is_object(e) ? "." : "");
  }
  // Only the first character of the attribute is kept, and a missing or empty Writable gives "0".
  // The result points into writable_, so it holds only until the next call; add uses it at once.
  const char *writable(xmlNodePtr e) {
    writable_[0] = '0';
    writable_[1] = '\0';
    char w[TR069_VALUE_SIZE];
    if (xmlNodeGetAttrib(e, "Writable", w, sizeof w) == 0 && w[0] != '\0') writable_[0] = w[0];
    return writable_;
  }

  xmlNodePtr list_;
  int count_ = 0;
  char writable_[2] = "0";
};

// The path ends with an instance number ("...Line.2.").
bool path_names_instance(const char *pcPath) {
  // "Device.PPP.Interface.1." and "12." are true; "Device.PPP.Interface." and "Line2." are false,
  // since the digits must follow a '.' or start the path.
  std::size_t end = strlen(pcPath);
  if (end > 0 && pcPath[end - 1] == '.') --end;
  std::size_t start = end;
  while (start > 0 && pcPath[start - 1] >= '0' && pcPath[start - 1] <= '9') --start;
  return start < end && (start == 0 || pcPath[start - 1] == '.');
}

}  // namespace

int getParameterNames(xmlNodePtr node, const char *pcPath, bool boNextLevel, xmlNodePtr list) {
  NameList names(list);
  // A parameter is listed alone; NextLevel cannot be set here, because the caller rejects it for a
  // path without a final '.'.
  if (!tr069_is_object(node)) {
    names.add_element(node);
  } else if (tr069_has_instance(node) && !path_names_instance(pcPath)) {
    // A multi-instance object: its instances, the template not counted.
    for (xmlNodePtr s = node->parent->children; s != nullptr; s = s->next) {
      // Only elements of the same name with instance 1 or more are taken, so the instance="0"
      // template is skipped.
      if (s->type != XML_ELEMENT_NODE || strcmp(C(s->name), C(node->name)) != 0 || tr069_instance_of(s) < 1) continue;
      if (boNextLevel) {
        names.add_element(s);
        continue;
      }
      // Without NextLevel, the object name and each instance element are sent with Writable "0",
      // whatever the model marks, and the subtree keeps its own values.
      if (tr069_instance_of(s) == 1) names.add_object_of(s, "0");
      names.add_element(s, "0");
      names.add_subtree(s);
    }
  } else if (boNextLevel) {
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (!tr069_has_instance(c)) {
        names.add_element(c);
      } else if (tr069_instance_of(c) <= 1) {
        names.add_object_of(c);
      }
    }
  } else {
    // The object itself comes first, then every descendant in document order.
    names.add_element(node);
    names.add_subtree(node);
  }
  return names.count();
}

char *xmlGetParameterNamesResponse(xmlDocPtr model, const char *pcAnswer, int *piFault) {
  const CwmpRequest req(pcAnswer);
  // The checks run in order: parse problem, missing ParameterPath, missing NextLevel, bad name, no
  // match, and then NextLevel without a final '.'; each answers with a fault under the request's
  // ID.
  if (req.problem() != TR069_FAULT_NONE) return tr069_fault_document(req.problem(), nullptr, req.id(), piFault);
  std::string path;
  std::string next_level;
  if (!req.text("//cwmp:GetParameterNames/ParameterPath", &path)) {
    return tr069_fault_document(TR069_FAULT_NO_PARAMETER_PATH_NODE, nullptr, req.id(), piFault);
  }
  if (!req.text("//cwmp:GetParameterNames/NextLevel", &next_level)) {
    return tr069_fault_document(TR069_FAULT_NO_NEXT_LEVEL_NODE, nullptr, req.id(), piFault);
  }
  // Only "1" and "true" turn NextLevel on; "0", "false" and "TRUE" all leave it off.
  const bool next = next_level == "1" || next_level == "true";
  if (path.empty()) path = "Device.";
  char expr[TR069_XPATH_SIZE];
  if (path.size() >= TR069_NAME_SIZE || translateXpathExpression(path.c_str(), expr) != 0) {
    return tr069_fault_document(TR069_FAULT_INVALID_NAME, nullptr, req.id(), piFault);
  }
  const Tr069XPath q(model, expr, nullptr);
  if (q.status() != 0) {
    // Results -1 and -2 are internal faults; every other nonzero status means the path selects no
    // parameters.
    const TR069_FAULT_ID f = q.status() == -1 || q.status() == -2 ? TR069_FAULT_INTERNAL : TR069_FAULT_NO_PARAMETERS;
    return tr069_fault_document(f, nullptr, req.id(), piFault);
  }
  if (next && path.back() != '.') return tr069_fault_document(TR069_FAULT_NEXT_LEVEL_DOT, nullptr, req.id(), piFault);
  const xmlDocPtr resp = tr069_template(TR069_TPL_GET_PARAMETER_NAMES_RESPONSE);
  // A missing template returns NULL without a fault document.
  if (resp == nullptr) return nullptr;
  const int count = getParameterNames(q.node(), path.c_str(), next, tr069_template_node(resp, "//ParameterList"));
  tr069_set_array_type(resp, "ParameterList", "cwmp:ParameterInfoStruct", count);
  return tr069_respond(resp, req.id(), piFault);
}
