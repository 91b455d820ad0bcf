/*
 * Implements the TR-069 test fixture. SetUp zeroes the control record, sets the default URN and
 * connection-request port 7777, installs a sender that appends each call to the static `sent`, and
 * builds the data model; TearDown uninstalls the sender. The request helpers wrap SOAP bodies in
 * an HTTP head and envelope through acs(). Builder output and queries go through files in the
 * sandbox root and child runs of xmllint. Query paths are rewritten so that each step matches by
 * local name, which makes namespace prefixes irrelevant.
 */
#include "tr069/tr069_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tr069/tr069_inform.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_soap.h"

// Cleared in each SetUp and appended in call order by the recorder callbacks, so tests can check
// what was sent and in what sequence.
std::vector<SENT> Tr069Test::sent;

namespace {

void rec_indication(uint8_t bEvent, const uint8_t *pbData, uint8_t bVlId) {
  SENT s;
  s.what = "ind";
  s.event = bEvent;
  // pbData must point at no fewer than TR069_IND_DATA_SIZE bytes, since exactly that many are
  // copied.
  s.data.assign(pbData, pbData + TR069_IND_DATA_SIZE);
  s.b = bVlId;
  Tr069Test::sent.push_back(s);
}
void rec_done(uint8_t boSuccess, uint8_t bVlId, uint8_t bKind, uint8_t bClass, uint8_t bCategory) {
  SENT s;
  s.what = "done";
  s.a = boSuccess, s.b = bVlId, s.c = bKind, s.d = bClass, s.e = bCategory;
  Tr069Test::sent.push_back(s);
}
void rec_voip(uint8_t bDestination, uint8_t bService, uint8_t bTest, const TR069_VOIP_CONF_TYPE *ptConf) {
  SENT s;
  s.what = "voip";
  s.a = bDestination, s.b = bService, s.c = bTest;
  const auto *p = reinterpret_cast<const uint8_t *>(ptConf);
  // Stores the raw byte image of the record, padding included, for byte-wise comparison.
  s.data.assign(p, p + sizeof *ptConf);
  Tr069Test::sent.push_back(s);
}
void rec_conf(const CONFIGURATION_ITEM_TYPE *ptItem) {
  SENT s;
  s.what = "conf";
  const auto *p = reinterpret_cast<const uint8_t *>(ptItem);
  s.data.assign(p, p + sizeof *ptItem);
  Tr069Test::sent.push_back(s);
}
// Initialized by position, so the callbacks must follow the member order of TR069_SENDER_TYPE.
const TR069_SENDER_TYPE tRecorder = {rec_indication, rec_done, rec_voip, rec_conf};

// "//A/B[x]" with every step matched by local name.
std::string local_names(const std::string &path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      out += '/';
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < path.size() && path[end] != '/' && path[end] != '[') ++end;
    const std::string name = path.substr(i, end - i);
    if (name == "text()" || name == "*") {
      out += name;
    } else if (name[0] == '@') {
      out += "@*[local-name()='" + name.substr(1) + "']";
    } else {
      out += "*[local-name()='" + name + "']";
    }
    // Predicates stay as they are (no '/' inside them in these tests).
    while (end < path.size() && path[end] == '[') {
      // Copies each bracketed predicate verbatim, one after another, so "B[2][x]" keeps both
      // predicates.
      const std::size_t close = path.find(']', end);
      out += path.substr(end, close - end + 1);
      end = close + 1;
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string run_program(const std::vector<std::string> &argv, int *status) {
  // The child replaces itself with the program and exits with 127 if execvp fails. r.out holds
  // what it wrote to standard output.
  const testsupport::ChildResult r = testsupport::run_in_child([&argv] {
    std::vector<char *> a;
    // execvp takes non-const char pointers. The strings live in the caller's argv, which outlasts
    // the child's run.
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  });
  if (status != nullptr) *status = r.status;
  return r.out;
}

std::string md5sum(const std::string &bytes) {
  // mkstemp fills in the XXXXXX in place, so `path` then names the created file.
  char path[] = "/tmp/tr069-md5-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  const std::string out = run_program({"md5sum", path});
  unlink(path);
  // md5sum prints the 32-hex-digit digest before the file name, so only that prefix is kept.
  return out.substr(0, 32);
}

void Tr069Test::SetUp() {
  mkdir((root_ / "etc").c_str(), 0755);
  memset(ptTr069, 0, sizeof *ptTr069);
  strcpy(ptTr069->a1cAcsURN, TR069_DEFAULT_URN);
  ptTr069->dwConnReqPort = 7777;
  // Clearing before the sender is installed keeps records from an earlier test out of this one.
  sent.clear();
  tr069_set_sender(&tRecorder);
  ASSERT_EQ(initDataModel(), 0);
}

void Tr069Test::TearDown() { tr069_set_sender(nullptr); }

std::string Tr069Test::acs(const std::string &body, const char *id) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nSet-Cookie: session=4711\r\n\r\n";
  // The cwmp:ID header element is emitted only when id is non-null.
  return head +
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-3\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<SOAP-ENV:Header>" +
         (id != nullptr ? std::string("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">") + id + "</cwmp:ID>" : "") +
         "</SOAP-ENV:Header>\n<SOAP-ENV:Body>\n" + body + "\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
}

std::string Tr069Test::gpv(const std::vector<std::string> &names, const char *id) {
  // The declared array size matches the element count, so two names give "xsd:string[2]".
  std::string body = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                     std::to_string(names.size()) + "]\">";
  for (const std::string &n : names) body += "\n  <string>" + n + "</string>";
  return acs(body + "\n</ParameterNames></cwmp:GetParameterValues>", id);
}

std::string Tr069Test::spv(const std::vector<std::vector<std::string>> &name_type_value) {
  std::string body = "<cwmp:SetParameterValues><ParameterList>";
  for (const auto &p : name_type_value) {
    // Each inner vector needs at least three entries: name, xsi:type and value.
    body += "<ParameterValueStruct><Name>" + p[0] + "</Name><Value xsi:type=\"" + p[1] + "\">" + p[2] +
            "</Value></ParameterValueStruct>";
  }
  return acs(body + "</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>");
}

std::string Tr069Test::gpn(const std::string &path, const std::string &next_level) {
  return acs("<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next_level +
             "</NextLevel></cwmp:GetParameterNames>");
}

std::string Tr069Test::add_object(const std::string &name) {
  return acs("<cwmp:AddObject><ObjectName>" + name + "</ObjectName><ParameterKey/></cwmp:AddObject>");
}

std::string Tr069Test::delete_object(const std::string &name) {
  return acs("<cwmp:DeleteObject><ObjectName>" + name + "</ObjectName><ParameterKey/></cwmp:DeleteObject>");
}

std::string Tr069Test::model(const std::string &name) {
  char value[TR069_VALUE_SIZE];
  tr069_model_value(docDataModel, name.c_str(), value, sizeof value);
  return value;
}

std::string Tr069Test::build(TR069_BUILDER builder, const std::string &answer, int *fault) {
  *fault = -1;
  char *doc = builder(docDataModel, answer.c_str(), fault);
  EXPECT_NE(doc, nullptr);
  if (doc == nullptr) return "";
  const std::string text = doc;
  tr069_free_document(doc);
  const std::string path = write_file("doc.xml", text);
  int status = 0;
  // xmllint exits non-zero on a malformed document. The failure message then shows the document
  // text.
  run_program({"xmllint", "--noout", path}, &status);
  EXPECT_EQ(status, 0) << text;
  return text;
}

std::string Tr069Test::inform(int *fault) {
  return build([](xmlDocPtr m, const char *, int *f) { return xmlInformRequest(m, f); }, "", fault);
}

std::string Tr069Test::xpath(const std::string &doc, const std::string &path) {
  std::string expr = path;
  // string(...) and count(...) wrap the path.
  const std::size_t open = expr.find('(');
  // Rewrites only the inside of a function call such as "count(//A)": the "count(" prefix and the
  // closing ")" are kept. A path that starts with '/' is always rewritten whole.
  if (open != std::string::npos && expr.back() == ')' && expr.compare(0, 1, "/") != 0) {
    expr = expr.substr(0, open + 1) + local_names(expr.substr(open + 1, expr.size() - open - 2)) + ")";
  } else {
    expr = local_names(expr);
  }
  std::string out = run_program({"xmllint", "--xpath", expr, write_file("query.xml", doc)});
  // xmllint ends its output with a newline, and only that one trailing newline is removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Tr069Test::texts(const std::string &doc, const std::vector<std::string> &paths) {
  // One xmllint run for all: the strings joined by a separator no value holds.
  std::string expr = "concat(''";
  // For paths {"//A","//B"} the expression is concat('',string(//A'),'\t',string(//B'),'\t'),
  // where each path appears in its local-name form. Every value is therefore followed by a tab.
  for (const std::string &p : paths) expr += ",string(" + local_names(p) + "),'\t'";
  const std::string out = run_program({"xmllint", "--xpath", expr + ")", write_file("query.xml", doc)});
  std::vector<std::string> values;
  std::size_t start = 0;
  // Splits the output at each tab, so n paths give n values. Anything after the last tab is
  // dropped.
  for (std::size_t sep = out.find('\t'); sep != std::string::npos; sep = out.find('\t', start)) {
    values.push_back(out.substr(start, sep - start));
    start = sep + 1;
  }
  return values;
}

int Tr069Test::count(const std::string &doc, const std::string &path) {
  // std::stoi throws if xmllint prints something that is not a number.
  return std::stoi(xpath(doc, "count(" + path + ")"));
}

std::string Tr069Test::dump_model() {
  char *t = tr069_dump(docDataModel);
  // A null dump yields an empty string.
  const std::string s = t != nullptr ? t : "";
  tr069_free_document(t);
  return s;
}

std::string Tr069Test::canonical(const std::string &doc) {
  return run_program({"xmllint", "--c14n", write_file("c14n.xml", doc)});
}

std::string Tr069Test::write_file(const std::string &rel, const std::string &content, unsigned mode) {
  const std::string path = root_ / rel;
  // Removing any existing entry first means the stream creates a new file rather than writing
  // through an old file or link. chmod then applies the requested mode.
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
  return path;
}
