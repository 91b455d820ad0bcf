// Fuzz target: arbitrary bytes as the ACS's answer to a response builder, on the data model as a
// start builds it. The input's first byte chooses the builder (modulo their number), the rest is
// the answer. Every builder answers with a document that parses, with no code
// outside the CWMP fault range; a name that passes the check becomes an expression of name
// characters and predicates only.
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_rpc.h"
#include "tr069/tr069_xpath.h"

namespace {

char root[] = "/tmp/tr069-fuzz-XXXXXX";
xmlDocPtr pristine = nullptr;

void remove_root() {
  const std::string r = root;
  unlink((r + "/etc/tr069.conf").c_str());
  unlink((r + "/etc/tr069_connreq").c_str());
  rmdir((r + "/etc").c_str());
  rmdir(root);
}

// The model's files live in a sandbox root of their own, never in the host's /etc.
bool set_up() {
  if (mkdtemp(root) == nullptr) abort();
  const std::string etc = std::string(root) + "/etc";
  mkdir(etc.c_str(), 0700);
  FILE *f = fopen((etc + "/tr069.conf").c_str(), "w");
  if (f != nullptr) {
    fputs("acs_url=https://acs.fuzz.invalid/\n", f);
    fclose(f);
  }
  setenv("APPCORE_ROOT", root, 1);
  atexit(remove_root);
  strcpy(ptTr069->a1cAcsURN, TR069_DEFAULT_URN);
  strcpy(ptTr069->a1cRpcMethodName, "Reboot");
  // The model as a start builds it (parse and settings), once: each builder gets it as it was.
  if (initDataModel() != 0) abort();
  pristine = xmlCopyDoc(docDataModel, 1);
  if (pristine == nullptr) abort();
  return true;
}

struct BUILDER {
  TR069_BUILDER build;
  bool boChangesModel;
};
const BUILDER builders[] = {{xmlGetRpcMethodsResponse, false},      {xmlRpcMethodNotSupported, false},
                            {xmlSetParameterValuesResponse, true},  {xmlGetParameterValuesResponse, false},
                            {xmlGetParameterNamesResponse, false},  {xmlAddObjectResponse, true},
                            {xmlDeleteObjectResponse, true}};

// Whether the model may differ from the pristine one: a builder that writes to it was the last to
// have it. The readers get it as it stands, saving them the copy.
bool boModelChanged = true;

void fresh_model() {
  if (!boModelChanged) return;
  xmlFreeDoc(docDataModel);
  docDataModel = xmlCopyDoc(pristine, 1);
  if (docDataModel == nullptr) abort();
  boModelChanged = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size < 1) return 0;
  const BUILDER &builder = builders[data[0] % (sizeof builders / sizeof builders[0])];
  const std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
  fresh_model();
  boModelChanged = builder.boChangesModel;
  int fault = -1;
  char *doc = builder.build(docDataModel, answer.c_str(), &fault);
  if (doc == nullptr || (fault != 0 && (fault < 9000 || fault > 9008))) abort();
  const xmlDocPtr parsed = xmlReadMemory(doc, static_cast<int>(strlen(doc)), nullptr, nullptr, XML_PARSE_NONET);
  if (parsed == nullptr) abort();
  xmlFreeDoc(parsed);
  tr069_free_document(doc);
  char expr[TR069_XPATH_SIZE];
  if (translateXpathExpression(answer.c_str(), expr) == 0) {
    if (strncmp(expr, "//", 2) != 0 ||
        strspn(expr, "/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-[]@='") != strlen(expr)) {
      abort();
    }
  }
  return 0;
}
