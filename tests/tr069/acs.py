#!/usr/bin/python3
"""acs.py --listen ADDR --dir DIR [--pki DIR] --acs NAME:PORT[:LEAF] ...

Scripted ACSs for the TR-069 client's tests, one server per --acs on its port, all in one process:
an HTTP server, or with a LEAF of the PKI an HTTPS server that presents <pki>/<LEAF>-chain.pem and
takes only clients whose certificate <pki>/ca.pem signed. Each answers every POST with the next line
of its script DIR/NAME.script and writes one line per request to its log DIR/NAME.log:

  REQ n=N t=MS from=ADDR version=HTTP/1.1 kind=Inform|Empty|<body element> id=<cwmp:ID>
      events=<event codes>|... cookies=<Cookie lines>|... expect=<value or -> soapaction=<value or ->
      host=<Host> length=<body bytes> fault=<FaultCode or -> client=<client certificate's CN or ->
      connreq=<the Inform's ConnectionRequestURL or ->

Script lines (one answer each, in order; once the script is used up every answer is 204):
  inform-response [cookie=TEXT] [nomore] [wrong-id]   InformResponse with the Inform's cwmp:ID
  spv NAME=VALUE ...                                 SetParameterValues (xsd:string values)
  gpv NAME ...                                       GetParameterValues
  add OBJECT                                         AddObject
  204 | status N                                     an empty answer with that status
  raw TEXT                                           200 with TEXT as the body (no envelope)
  big N                                              200 with N bytes of text
  drop                                               the connection closed without an answer
  drop-ipv6                                          every request over IPv6 dropped; the first over
                                                     IPv4 goes on with the next line

Example: two ACSs, plain HTTP on 18080 and HTTPS with the PKI of tests/tr069/mkpki.sh on 18441:
  tests/tr069/mkpki.sh /tmp/pki
  printf 'inform-response cookie=JSESSIONID=abc; Path=/\n204\n' > /tmp/acs/plain.script
  acs.py --listen :: --dir /tmp/acs --pki /tmp/pki --acs plain:18080 --acs tls:18441:good
"""
import argparse
import http.server
import re
import socket
import ssl
import sys
import threading
import time
import xml.etree.ElementTree as ET

NS = ('xmlns:soap-env="http://schemas.xmlsoap.org/soap/envelope/" '
      'xmlns:soap-enc="http://schemas.xmlsoap.org/soap/encoding/" '
      'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
      'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
      'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"')


def envelope(request_id, body, header_extra=""):
    # Lowercase prefixes, as some ACSs write them.
    return ('<soap-env:Envelope %s><soap-env:Header><cwmp:ID soap-env:mustUnderstand="1">%s</cwmp:ID>%s'
            '</soap-env:Header><soap-env:Body>%s</soap-env:Body></soap-env:Envelope>'
            % (NS, request_id, header_extra, body))


class Acs:
    def __init__(self, script, log_path):
        self.lines = [l.strip() for l in open(script) if l.strip() and not l.startswith("#")]
        self.log = open(log_path, "a", buffering=1)
        self.lock = threading.Lock()
        self.n = 0
        self.start = time.monotonic()

    def next_line(self, ipv6):
        with self.lock:
            self.n += 1
            if self.lines and self.lines[0] == "drop-ipv6":
                if ipv6:
                    return self.n, "drop"
                self.lines.pop(0)
            return self.n, (self.lines.pop(0) if self.lines else "204")


def connection_request_url(body):
    """The value of the ConnectionRequestURL parameter a posted document carries, or "-"."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return "-"
    for pv in root.iter():
        if pv.tag.split("}")[-1] != "ParameterValueStruct":
            continue
        name = pv.find("{*}Name")
        value = pv.find("{*}Value")
        if name is not None and (name.text or "").endswith("ConnectionRequestURL") and value is not None:
            return value.text or "-"
    return "-"


def describe(body):
    """kind, cwmp:ID, event codes and fault code of a posted document."""
    if not body.strip():
        return "Empty", "-", "-", "-"
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return "Unparsable", "-", "-", "-"
    rid = root.find(".//{*}Header/{*}ID")
    first = root.find(".//{*}Body/*")
    kind = first.tag.split("}")[-1] if first is not None else "NoBody"
    events = [e.text or "" for e in root.iter() if e.tag.split("}")[-1] == "EventCode"]
    fault = root.find(".//{*}FaultCode")
    return (kind, rid.text if rid is not None and rid.text else "-", "|".join(events) or "-",
            fault.text if fault is not None else "-")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or []):
            self.send_header(k, v)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def client_cn(self):
        peer = self.connection.getpeercert() if hasattr(self.connection, "getpeercert") else None
        for rdn in (peer or {}).get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return "-"

    def do_POST(self):
        acs = self.server.acs
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode(errors="replace") if length > 0 else ""
        kind, rid, events, fault = describe(body)
        n, line = acs.next_line(":" in self.client_address[0].replace("::ffff:", ""))
        acs.log.write("REQ n=%d t=%d from=%s version=%s kind=%s id=%s events=%s cookies=%s expect=%s "
                      "soapaction=%s host=%s length=%d fault=%s client=%s connreq=%s\n"
                      % (n, int((time.monotonic() - acs.start) * 1000), self.client_address[0].replace("::ffff:", ""),
                         self.request_version, kind, rid, events.replace(" ", "_"),
                         "|".join(self.headers.get_all("Cookie") or []).replace(" ", "_") or "-",
                         self.headers.get("Expect", "-") or "-", self.headers.get("SOAPAction", "-") or "-",
                         self.headers.get("Host", "-"), len(body), fault, self.client_cn(),
                         connection_request_url(body) if body.strip() else "-"))
        words = line.split()
        cmd, args = words[0], words[1:]
        if cmd == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if cmd == "inform-response":
            extra = ""
            headers = []
            for a in args:
                if a.startswith("cookie="):
                    headers.append(("Set-Cookie", line.split("cookie=", 1)[1]))
                    break
                if a == "nomore":
                    extra = "<cwmp:NoMoreRequests>1</cwmp:NoMoreRequests>"
            answer_id = rid + "-other" if "wrong-id" in args else rid
            doc = envelope(answer_id, "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>",
                           extra)
            self.answer(200, doc.encode(), headers)
        elif cmd == "spv":
            structs = ""
            for a in args:
                name, value = a.split("=", 1)
                structs += ('<ParameterValueStruct><Name>%s</Name><Value xsi:type="xsd:string">%s</Value>'
                            '</ParameterValueStruct>' % (name, value))
            body = ('<cwmp:SetParameterValues><ParameterList soap-enc:arrayType="cwmp:ParameterValueStruct[%d]">'
                    '%s</ParameterList><ParameterKey>k%d</ParameterKey></cwmp:SetParameterValues>'
                    % (len(args), structs, n))
            self.answer(200, envelope("acs-%d" % n, body).encode())
        elif cmd == "gpv":
            names = "".join("<string>%s</string>" % a for a in args)
            body = ('<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType="xsd:string[%d]">%s'
                    '</ParameterNames></cwmp:GetParameterValues>' % (len(args), names))
            self.answer(200, envelope("acs-%d" % n, body).encode())
        elif cmd == "add":
            body = ("<cwmp:AddObject><ObjectName>%s</ObjectName><ParameterKey>k%d</ParameterKey></cwmp:AddObject>"
                    % (args[0], n))
            self.answer(200, envelope("acs-%d" % n, body).encode())
        elif cmd == "204":
            self.answer(204)
        elif cmd == "status":
            self.answer(int(args[0]))
        elif cmd == "raw":
            self.answer(200, line.split(" ", 1)[1].encode())
        elif cmd == "big":
            self.answer(200, b"x" * int(args[0]))
        else:
            sys.stderr.write("acs.py: unknown script line %r\n" % line)
            self.answer(500)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, port):
        self.address_family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        super().__init__((addr, port), Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--pki")
    p.add_argument("--acs", action="append", required=True)
    a = p.parse_args()
    for spec in a.acs:
        name, port, *leaf = spec.split(":")
        server = Server(a.listen, int(port))
        server.acs = Acs("%s/%s.script" % (a.dir, name), "%s/%s.log" % (a.dir, name))
        if leaf:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain("%s/%s-chain.pem" % (a.pki, leaf[0]), "%s/%s.key" % (a.pki, leaf[0]))
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations("%s/ca.pem" % a.pki)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("acs ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
