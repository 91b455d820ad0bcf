// Test support of the TR-069 library: a sandbox root with an "/etc", a fresh data model and
// control record, ACS requests, the builders' documents checked with the real xmllint, and a
// sender that records what the evaluation sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_rpc.h"
#include "tr069/tr069_xpath.h"

// One call through the sender seam.
struct SENT {
  std::string what;                           // "ind", "done", "voip", "conf"
  uint8_t event = 0;                          // indication event
  std::vector<uint8_t> data;                  // indication data, VoIP record or configuration item
  uint8_t a = 0, b = 0, c = 0, d = 0, e = 0;  // done: success, vl, kind, class, category; voip: dest, service, test
};

class Tr069Test : public ::testing::Test {
 public:
  static std::vector<SENT> sent;

 protected:
  void SetUp() override;
  void TearDown() override;

  // An ACS answer: HTTP head and envelope; id nullptr leaves the header without cwmp:ID.
  static std::string acs(const std::string &body, const char *id = "acs-17");
  // The builder's document; every document must pass "xmllint --noout".
  std::string build(TR069_BUILDER builder, const std::string &answer, int *fault);
  std::string inform(int *fault);
  // xmllint --xpath of a path of local names ("//Fault/FaultCode" is written as it stands; each
  // step matches by local name, predicates are kept). Multi-node results come one per line.
  std::string xpath(const std::string &doc, const std::string &path);
  std::string text(const std::string &doc, const std::string &path) { return xpath(doc, "string(" + path + ")"); }
  int count(const std::string &doc, const std::string &path);
  // The string values of several paths, in one run of xmllint.
  std::vector<std::string> texts(const std::string &doc, const std::vector<std::string> &paths);
  // The data model as text.
  static std::string dump_model();
  // Canonical XML (xmllint --c14n) of a document text.
  std::string canonical(const std::string &doc);
  // A file of the sandbox root.
  std::string write_file(const std::string &rel, const std::string &content, unsigned mode = 0600);

  // Shorthands: requests of the ACS methods.
  static std::string gpv(const std::vector<std::string> &names, const char *id = "acs-17");
  static std::string spv(const std::vector<std::vector<std::string>> &name_type_value);
  static std::string gpn(const std::string &path, const std::string &next_level);
  static std::string add_object(const std::string &name);
  static std::string delete_object(const std::string &name);
  // A parameter of the model, read through GetParameterValues' own lookup.
  static std::string model(const std::string &name);

  testsupport::TempRoot root_;
};

// Runs a program with argv; its standard output, and its status in *status.
std::string run_program(const std::vector<std::string> &argv, int *status = nullptr);
// md5sum of bytes, computed by the real md5sum.
std::string md5sum(const std::string &bytes);
