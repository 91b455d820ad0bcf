#!/usr/bin/python3
"""check_server.py --listen ADDR --pki DIR

The web server that the internet access check and the JSON provisioning of vl_ctrl meet in their
tests: plain HTTP on port 80 and HTTPS on 443 (the leaf "good" of tests/tr069/mkpki.sh, name
acs.example.test), both answering by path as a real server behind such a URL would:

  /ok              200, a text page
  /wg              302 to the carrier's walled-garden landing page (wg5x)
  /elsewhere       302 to a page of another host
  /fehler          302 to the carrier's line-information host's error page
  /retry           404 over HTTP, 200 over HTTPS
  /doc             200, a JSON document of 34 bytes, "content-type" written in lower case
  /doc-noversion   200, a JSON document without "JSONVersion"
  /doc-broken      200, JSON content type, a body that is no whole JSON but holds both texts
  /to-doc          302 to /doc on the same scheme
  /https-to-http   (HTTPS) 302 to http:// of /doc
  /long-location   302 with a Location of 10 kB
  /big             200, JSON content type, 1 MB of body
  /hang            reads the request and never answers

Each request is logged as one line "REQ <scheme> <path>" on standard output.
"""
import argparse
import http.server
import socketserver
import ssl
import sys
import threading
import time

DOC = b'{"Status":"ok","JSONVersion":"12"}'
DOC_NO_VERSION = b'{"Status":"ok","Version":"1.2"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        scheme = "https" if self.server.tls else "http"
        print("REQ %s %s" % (scheme, self.path), flush=True)
        host = self.headers.get("Host", "acs.example.test")
        p = self.path
        if p == "/ok":
            self.answer(200, b"<html>ok</html>", [("Content-Type", "text/html")])
        elif p == "/wg":
            self.answer(302, headers=[("Location", "http://portal.example.net/walledgarden/bng/wg5x-landing-page.xhtml")])
        elif p == "/elsewhere":
            self.answer(302, headers=[("Location", "http://www.example.org/start")])
        elif p == "/fehler":
            self.answer(302, headers=[("Location", "http://info.example.net/fehler")])
        elif p == "/retry":
            if self.server.tls:
                self.answer(200, b"<html>tls</html>", [("Content-Type", "text/html")])
            else:
                self.answer(404, b"not here")
        elif p == "/doc":
            self.answer(200, DOC, [("content-type", "application/json")])
        elif p == "/doc-noversion":
            self.answer(200, DOC_NO_VERSION, [("Content-Type", "application/json; charset=utf-8")])
        elif p == "/doc-broken":
            self.answer(200, b'{"Status": "ok", "JSONVersion": ', [("Content-Type", "application/json")])
        elif p == "/to-doc":
            self.answer(302, headers=[("Location", "%s://%s/doc" % (scheme, host))])
        elif p == "/https-to-http":
            self.answer(302, headers=[("Location", "http://%s/doc" % host)])
        elif p == "/long-location":
            self.answer(302, headers=[("Location", "http://www.example.org/" + "x" * 10240)])
        elif p == "/big":
            self.answer(200, b"[" + b"1," * 524287 + b"1]", [("Content-Type", "application/json")])
        elif p == "/hang":
            time.sleep(3600)
        else:
            self.answer(404, b"no such page")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--pki", required=True)
    a = ap.parse_args()
    plain = Server((a.listen, 80), Handler)
    plain.tls = False
    tls = Server((a.listen, 443), Handler)
    tls.tls = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.pki + "/good-chain.pem", a.pki + "/good.key")
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    for s in (plain, tls):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("check server ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
