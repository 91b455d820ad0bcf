#include "nmap_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct NmapXmlReader::State {
  NmapXmlCallbacks callbacks;
  xmlParserCtxtPtr ctxt = nullptr;
  bool failed = false;
  bool finished = false;
  bool in_host = false;
  bool in_port = false;
  bool port_open = false;
  bool port_tcp = false;
  uint16_t port = 0;
  char service[32] = {};
  unsigned depth = 0;
  NmapHost host;
};

namespace {

constexpr unsigned MAX_DEPTH = 64;

const char *attr(const xmlChar **attrs, const char *name) {
  for (const xmlChar **a = attrs; a != nullptr && a[0] != nullptr; a += 2) {
    if (strcmp(reinterpret_cast<const char *>(a[0]), name) == 0) {
      return a[1] != nullptr ? reinterpret_cast<const char *>(a[1]) : "";
    }
  }
  return nullptr;
}

bool is(const xmlChar *name, const char *what) { return strcmp(reinterpret_cast<const char *>(name), what) == 0; }

// A decimal number of at most `max`; false for anything else.
bool number(const char *text, unsigned long max, unsigned long *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  const unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0' && *end != '.') return false;
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_ipv4(const char *text, uint8_t out[4]) {
  unsigned a, b, c, d;
  char rest;
  if (text == nullptr || sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &rest) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  out[0] = static_cast<uint8_t>(a), out[1] = static_cast<uint8_t>(b), out[2] = static_cast<uint8_t>(c),
  out[3] = static_cast<uint8_t>(d);
  return true;
}

bool parse_mac(const char *text, uint8_t out[6]) {
  unsigned m[6];
  char rest;
  if (text == nullptr || sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &rest) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(m[i]);
  return true;
}

void copy_text(char *out, std::size_t size, const char *text) {
  if (text == nullptr) return;
  snprintf(out, size, "%s", text);
}

void append_service(NmapHost &h, const char *name) {
  if (name == nullptr || *name == '\0') return;
  const std::size_t used = strlen(h.services);
  const std::size_t need = strlen(name) + (used > 0 ? 1 : 0);
  if (used + need >= sizeof h.services) return;
  snprintf(h.services + used, sizeof h.services - used, "%s%s", used > 0 ? "," : "", name);
}

void on_start(void *ctx, const xmlChar *name, const xmlChar **attrs) {
  auto &s = *static_cast<NmapXmlReader::State *>(ctx);
  if (++s.depth > MAX_DEPTH) {
    s.failed = true;
    xmlStopParser(s.ctxt);
    return;
  }
  if (is(name, "taskprogress")) {
    unsigned long percent = 0;
    const char *task = attr(attrs, "task");
    if (number(attr(attrs, "percent"), 100, &percent) && s.callbacks.progress != nullptr) {
      const bool port_scan = task != nullptr && strstr(task, "Scan") != nullptr && strstr(task, "Ping") == nullptr &&
                             strstr(task, "ARP") == nullptr;
      s.callbacks.progress(s.callbacks.user, static_cast<unsigned>(percent), port_scan);
    }
  } else if (is(name, "host")) {
    s.in_host = true;
    s.host = NmapHost{};
  } else if (is(name, "finished")) {
    const char *exit = attr(attrs, "exit");
    s.finished = exit != nullptr && strcmp(exit, "success") == 0;
  } else if (!s.in_host) {
    return;
  } else if (is(name, "status")) {
    const char *state = attr(attrs, "state");
    s.host.up = state != nullptr && strcmp(state, "up") == 0;
  } else if (is(name, "address")) {
    const char *type = attr(attrs, "addrtype");
    if (type != nullptr && strcmp(type, "ipv4") == 0) {
      s.host.have_ipv4 = parse_ipv4(attr(attrs, "addr"), s.host.ipv4);
    } else if (type != nullptr && strcmp(type, "mac") == 0) {
      s.host.have_mac = parse_mac(attr(attrs, "addr"), s.host.mac);
      copy_text(s.host.vendor, sizeof s.host.vendor, attr(attrs, "vendor"));
    }
  } else if (is(name, "hostname")) {
    if (s.host.name[0] == '\0') copy_text(s.host.name, sizeof s.host.name, attr(attrs, "name"));
  } else if (is(name, "port")) {
    unsigned long port = 0;
    s.in_port = number(attr(attrs, "portid"), 65535, &port);
    const char *protocol = attr(attrs, "protocol");
    s.port_tcp = protocol != nullptr && strcmp(protocol, "tcp") == 0;
    s.port = static_cast<uint16_t>(port);
    s.port_open = false;
    s.service[0] = '\0';
  } else if (is(name, "state") && s.in_port) {
    const char *state = attr(attrs, "state");
    s.port_open = state != nullptr && strcmp(state, "open") == 0;
  } else if (is(name, "service") && s.in_port) {
    copy_text(s.service, sizeof s.service, attr(attrs, "name"));
  } else if (is(name, "times")) {
    unsigned long srtt = 0;
    if (number(attr(attrs, "srtt"), 0xFFFFFFFFul, &srtt)) s.host.srtt_us = static_cast<uint32_t>(srtt);
  }
}

void on_end(void *ctx, const xmlChar *name) {
  auto &s = *static_cast<NmapXmlReader::State *>(ctx);
  if (s.depth > 0) --s.depth;
  if (is(name, "port") && s.in_port) {
    if (s.port_open && s.port_tcp && s.host.nof_open < NMAP_MAX_PORTS) {
      s.host.open[s.host.nof_open++] = s.port;
      append_service(s.host, s.service);
    }
    s.in_port = false;
  } else if (is(name, "host") && s.in_host) {
    s.in_host = false;
    if (s.host.have_ipv4 && s.callbacks.host != nullptr) s.callbacks.host(s.callbacks.user, s.host);
  }
}

// libxml2's messages are not ours to print: a fatal error shows in the parse result.
void quiet(void *, const char *, ...) {}
void quiet_structured(void *, xmlErrorPtr) {}

}  // namespace

NmapXmlReader::NmapXmlReader(const NmapXmlCallbacks &callbacks) : state_(new State) {
  state_->callbacks = callbacks;
  xmlSAXHandler sax;
  memset(&sax, 0, sizeof sax);
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.warning = quiet;
  sax.error = quiet;
  sax.fatalError = quiet;
  state_->ctxt = xmlCreatePushParserCtxt(&sax, state_, nullptr, 0, nullptr);
  if (state_->ctxt == nullptr) {
    state_->failed = true;
    return;
  }
  xmlSetStructuredErrorFunc(nullptr, quiet_structured);
  // Nothing is fetched, no entity is expanded: the report is read as it stands.
  xmlCtxtUseOptions(state_->ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

NmapXmlReader::~NmapXmlReader() {
  if (state_->ctxt != nullptr) {
    // A document type declaration leaves a document behind, even with callbacks of our own.
    if (state_->ctxt->myDoc != nullptr) xmlFreeDoc(state_->ctxt->myDoc);
    xmlFreeParserCtxt(state_->ctxt);
  }
  delete state_;
}

bool NmapXmlReader::feed(const char *bytes, std::size_t size) {
  if (state_->failed) return false;
  while (size > 0 && !state_->failed) {
    const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
    if (xmlParseChunk(state_->ctxt, bytes, chunk, 0) != 0) state_->failed = true;
    bytes += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return !state_->failed;
}

bool NmapXmlReader::finish() {
  if (!state_->failed && xmlParseChunk(state_->ctxt, nullptr, 0, 1) != 0) state_->failed = true;
  return !state_->failed && state_->finished;
}
