#!/usr/bin/python3
"""The maintenance FTP server of the update-check tests (Debian's pyftpdlib).

ftp_server.py --listen ADDR --root DIR --accounts FILE --device-root ROOT [--writable]
Serves DIR to each user of FILE (one "NAME:PASSWORD" a line, so that no command line holds a password): list, read,
delete; with --writable also store and make folders. Logs the commands it is given one per line on standard
output ("CMD <user> <command> <argument>") and says "ftp server ready" when it listens.
A login the authorizer accepted (name and password) is logged "LOGIN <user>", a refused one "LOGIN REFUSED <user>";
at each accepted login the command lines of the device's processes (those whose environment names the sandbox
root ROOT as APPCORE_ROOT) are searched for the user's password: "SECRET IN CMDLINE <pid>" for each one holding it
(the client logging in is running at that moment). Processes of other roots (other tests) are not looked at.
"""
import os
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class LoggingHandler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        if cmd not in ("PASS",):
            print("CMD %s %s %s" % (self.username or "-", cmd, arg or ""), flush=True)
        return super().pre_process_command(line, cmd, arg)

    def on_login(self, username):
        print("LOGIN %s" % username, flush=True)
        password = PASSWORDS.get(username, "").encode()
        mark = b"APPCORE_ROOT=" + DEVICE_ROOT.encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read()
            except OSError:
                continue
            if password and password in words:
                print("SECRET IN CMDLINE %s %s" % (pid, words.replace(b"\0", b" ").decode(errors="replace")), flush=True)

    def on_login_failed(self, username, password):
        print("LOGIN REFUSED %s" % username, flush=True)


PASSWORDS = {}
DEVICE_ROOT = ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--accounts", required=True)
    p.add_argument("--device-root", required=True)
    p.add_argument("--writable", action="store_true")
    a = p.parse_args()
    global DEVICE_ROOT
    DEVICE_ROOT = a.device_root
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    auth = DummyAuthorizer()
    with open(a.accounts) as f:
        accounts = [line.rstrip("\n") for line in f if ":" in line]
    for u in accounts:
        name, password = u.split(":", 1)
        PASSWORDS[name] = password
        auth.add_user(name, password, a.root, perm="elrdwm" if a.writable else "elrd")
    LoggingHandler.authorizer = auth
    server = FTPServer((a.listen, 21), LoggingHandler)
    print("ftp server ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
