"""What the stand-ins of outside programs that join the message system share: their own queue
under the sandbox root, messages to other rows, a log of what they were started with and what they
got (<root>/hw/<name>.log), and their script: "key=value" lines in <root>/etc/<name>.standin, over
the environment variables of the same names."""
import atexit
import ctypes
import os
import select
import signal
import struct
import sys

ROOT = os.environ.get("APPCORE_ROOT", "")
IPC_SV_CTRL_NAME = "sv_ctrl"
HEADER = 15


class Standin:
    def __init__(self, name):
        self.name = name
        self.script = dict(os.environ)
        try:
            with open("%s/etc/%s.standin" % (ROOT, name)) as f:
                for line in f:
                    line = line.strip()
                    if line and not line.startswith("#") and "=" in line:
                        k, v = line.split("=", 1)
                        self.script[k.strip()] = v.strip()
        except OSError:
            pass
        self.fd = None
        self.buf = b""

    def get(self, key, default=""):
        return self.script.get(key, default)

    def log(self, text):
        try:
            os.makedirs("%s/hw" % ROOT, exist_ok=True)
            with open("%s/hw/%s.log" % (ROOT, self.name), "a") as f:
                f.write(text + "\n")
        except OSError:
            sys.stderr.write("%s: %s\n" % (self.name, text))

    def join(self, queue):
        """Opens the own queue (made when missing), read and write so that it never ends."""
        path = "%s/home/fifo.%s" % (ROOT, queue)
        try:
            os.mkfifo(path, 0o600)
        except FileExistsError:
            pass
        self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        self.queue = path
        atexit.register(self.leave)
        # Its control process leaves it SIGTERM for the owner's end: the queue goes with it then too.
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, lambda *_: self.end("SIGTERM"))
        return self.fd

    def leave(self):
        """Removes the own queue (the application checks that none is left behind)."""
        if getattr(self, "queue", None):
            try:
                os.unlink(self.queue)
            except OSError:
                pass
            self.queue = None

    def end(self, text, status=0):
        """Logs the reason, removes the own queue and ends at once (safe in a signal handler)."""
        self.log(text)
        self.leave()
        os._exit(status)

    def read(self):
        """The next messages of the own queue once the descriptor is readable: (type, whole bytes)."""
        self.buf += os.read(self.fd, 65536)
        out = []
        while len(self.buf) >= 4:
            mtype, length = struct.unpack(">HH", self.buf[:4])
            if length < 11 or length > 4096:
                self.log("bad message length %d, queue contents dropped" % length)
                self.buf = b""
                break
            if len(self.buf) < length + 4:
                break
            out.append((mtype, self.buf[:length + 4]))
            self.buf = self.buf[length + 4:]
        return out

    def send(self, dest, mtype, ctrl, body):
        """ctrl: the 11 control bytes 4..14."""
        msg = struct.pack(">HH", mtype, 11 + len(body)) + bytes(ctrl) + bytes(body)
        path = "%s/home/fifo.%s" % (ROOT, dest)
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            self.log("queue %s cannot be opened: %s" % (dest, e.strerror))
            return False
        try:
            os.write(fd, msg)
        finally:
            os.close(fd)
        return True

    def service_event(self, slot, event, union=b"", mtype=187, body=188):
        """MSG_CE_SERVICE_COMMON (or another type of the same form) to sv_ctrl for a slot."""
        ctrl = bytearray(11)
        ctrl[2] = slot
        ctrl[9] = 76
        ctrl[10] = 2
        b = bytearray(body)
        b[0] = event
        b[1:1 + len(union)] = union[:body - 1]
        return self.send(IPC_SV_CTRL_NAME, mtype, ctrl, b)


def ignore_signals(standin):
    """The signals the script says to ignore ("TERM,QUIT"). One that ignores SIGTERM, the signal its
    control process leaves it for the owner's end, gets SIGHUP instead and ends on it."""
    for name in filter(None, standin.get("IGNORE").split(",")):
        signal.signal(getattr(signal, "SIG" + name.strip()), signal.SIG_IGN)
        standin.log("ignores SIG%s" % name.strip())
        if name.strip() == "TERM":
            signal.signal(signal.SIGHUP, lambda *_: standin.end("its owner ended"))
            try:
                ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGHUP), 0, 0, 0)  # PR_SET_PDEATHSIG
            except (OSError, AttributeError):
                standin.log("cannot be tied to its owner")
            if os.getppid() == 1:
                standin.end("its owner ended before")


def wait_readable(fds, timeout=None):
    r, _, _ = select.select(fds, [], [], timeout)
    return r
