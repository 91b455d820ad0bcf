#!/usr/bin/python3
"""The maintenance FTP server of the update-check tests (Debian's pyftpdlib).

ftp_server.py --listen ADDR --root DIR --user NAME:PASSWORD [--user ...] [--writable]
Serves DIR to each user (list, read, delete; with --writable also store and make folders), logs the commands it is given one per line on
standard output ("CMD <user> <command> <argument>") and says "ftp server ready" when it listens.
A login the authorizer accepted (name and password) is logged "LOGIN <user>", a refused one "LOGIN REFUSED <user>"; at
each accepted login the command lines of all other processes are searched for the user's password: "SECRET IN
CMDLINE <pid>" for each one holding it (the client logging in is running at that moment).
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
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read()
            except OSError:
                continue
            # The servers' own command lines name the accounts they serve.
            if password and password in words and b"ftp_server.py" not in words:
                print("SECRET IN CMDLINE %s %s" % (pid, words.replace(b"\0", b" ").decode(errors="replace")), flush=True)

    def on_login_failed(self, username, password):
        print("LOGIN REFUSED %s" % username, flush=True)


PASSWORDS = {}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--user", action="append", default=[])
    p.add_argument("--writable", action="store_true")
    a = p.parse_args()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    auth = DummyAuthorizer()
    for u in a.user:
        name, password = u.split(":", 1)
        PASSWORDS[name] = password
        auth.add_user(name, password, a.root, perm="elrdwm" if a.writable else "elrd")
    LoggingHandler.authorizer = auth
    server = FTPServer((a.listen, 21), LoggingHandler)
    print("ftp server ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
