"""Starts and stops one tessarin-sim on free loopback ports, and the small clients the tests
share: a raw SCPI socket, the pseudo-terminal, a JSON-lines control client and a USB/IP client."""
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import termios
import time
import tty

START_TIMEOUT_S = 30.0
REPLY_TIMEOUT_S = 10.0
NO_ERROR = '"0,"No error""'


def error_code(entry):
    """The number of a SYST:ERR? reply, which reads "<code>,"<text>"" in quotes."""
    return int(entry.strip('"').split(",", 1)[0])


def drain_errors(query):
    """Reads SYST:ERR? with query(text) until the queue is empty; returns the entries read."""
    seen = []
    for _ in range(30):
        entry = query("SYST:ERR?")
        if error_code(entry) == 0:
            return seen
        seen.append(entry)
    raise AssertionError("error queue never empties: %s" % seen)


class SimulatorError(AssertionError):
    pass


class Simulator:
    """One tessarin-sim process. Every way in listens on a port the kernel picks; the info file
    the program writes once all of them are up tells which."""

    def __init__(self, exe, workdir, name="sim", serial=None, eeprom=None, extra=(), env=None):
        self.exe = exe
        self.workdir = workdir
        self.name = name
        self.serial_arg = serial
        self.eeprom = eeprom or os.path.join(workdir, name + "-eeprom.bin")
        self.extra = list(extra)
        self.env = env
        self.info_file = os.path.join(workdir, name + "-info.json")
        self.stdout_path = os.path.join(workdir, name + ".stdout")
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        self.proc = None
        self.info = None

    def command(self):
        cmd = [self.exe, "--scpi-port", "0", "--usbip-port", "0", "--control-port", "0",
               "--info-file", self.info_file, "--eeprom", self.eeprom]
        if self.serial_arg:
            cmd += ["--serial", self.serial_arg]
        return cmd + self.extra

    def start(self):
        if os.path.exists(self.info_file):
            os.unlink(self.info_file)
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            # The console stays open and silent (its end of input is not a request to stop).
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.PIPE, stdout=out,
                                         stderr=err, cwd=self.workdir, env=self.env)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(self.info_file):
            if self.proc.poll() is not None:
                raise SimulatorError("%s exited with %s before it was up:\n%s" % (
                    self.name, self.proc.returncode, self.log_tail()))
            if time.monotonic() > deadline:
                self.kill()
                raise SimulatorError("%s wrote no info file within %.0f s:\n%s" % (
                    self.name, START_TIMEOUT_S, self.log_tail()))
            time.sleep(0.02)  # polls for the file; the deadline above is the real limit
        with open(self.info_file) as fh:
            self.info = json.load(fh)
        return self

    def stop(self, timeout=20.0, sig=signal.SIGTERM):
        """SIGTERM, or SIGINT as Ctrl-C sends; a clean end is exit status 0."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise SimulatorError("%s did not end within %.0f s of %s" % (
                self.name, timeout, signal.Signals(sig).name))
        return rc

    def children(self):
        """Process ids of the program's children (the board's firmware process)."""
        pids = []
        task_dir = "/proc/%d/task" % self.proc.pid
        for task in os.listdir(task_dir):
            try:
                with open(os.path.join(task_dir, task, "children")) as fh:
                    pids += [int(p) for p in fh.read().split()]
            except OSError:
                continue
        return pids

    def wait_stdout(self, pattern, start=0, timeout=REPLY_TIMEOUT_S):
        """The first match of the regular expression (bytes) in the program's standard output
        from byte offset `start` on, once it has been written."""
        return self._wait_in(self.stdout_path, "standard output", pattern, start, timeout)

    def wait_trace(self, pattern, start=0, timeout=REPLY_TIMEOUT_S):
        """The same in the firmware's trace log (standard error unless --trace names a file)."""
        return self._wait_in(self.stderr_path, "the trace log", pattern, start, timeout)

    def _wait_in(self, path, what, pattern, start, timeout):
        deadline = time.monotonic() + timeout
        while True:
            with open(path, "rb") as fh:
                fh.seek(start)
                m = re.compile(pattern, re.M).search(fh.read())
            if m:
                return m
            if time.monotonic() > deadline:
                raise TimeoutError("no %r in %s:\n%s" % (pattern, what, self.log_tail()))
            time.sleep(0.02)  # polls the file; the deadline above is the real limit

    def stdout_size(self):
        return os.path.getsize(self.stdout_path)

    def trace_size(self):
        return os.path.getsize(self.stderr_path)

    def console(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log_tail(self, lines=40):
        out = []
        for path in (self.stdout_path, self.stderr_path):
            try:
                with open(path, errors="replace") as fh:
                    text = fh.read().splitlines()[-lines:]
            except OSError:
                continue
            out.append("--- %s ---\n%s" % (os.path.basename(path), "\n".join(text)))
        return "\n".join(out)

    @property
    def serial(self):
        return self.info["serial"]

    @property
    def scpi_port(self):
        return self.info["scpi"]["port"]

    @property
    def usbip_port(self):
        return self.info["usbip"]["port"]

    @property
    def busid(self):
        return self.info["usbip"].get("busid", "1-1")

    @property
    def control_port(self):
        return self.info["control"]["port"]

    @property
    def pty(self):
        return self.info["pty"]

    def scpi(self):
        return ScpiSocket(self.info["scpi"]["address"], self.scpi_port)

    def control(self):
        return ControlClient(self.info["control"]["address"], self.control_port)

    def usbip(self):
        return UsbipClient(self.info["usbip"]["address"], self.usbip_port)

    def usbip_import(self, timeout=REPLY_TIMEOUT_S):
        """A client that imported the device. The server may still be letting go of an import
        whose client has just left, so a refusal is tried again until the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            client = self.usbip()
            if client.import_device(self.busid) is not None:
                return client
            client.close()
            if time.monotonic() > deadline:
                raise SimulatorError("the device cannot be imported: %s" % self.log_tail())
            time.sleep(0.05)  # polls for the server to release the device; deadline above


class Pty:
    """The device's CDC pseudo-terminal, opened raw as a serial client would."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd, termios.TCSANOW)
        self.buf = b""

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def write(self, data, timeout=REPLY_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while data:
            left = deadline - time.monotonic()
            assert left > 0, "the device stopped reading its serial port"
            _, ready, _ = select.select([], [self.fd], [], left)
            if ready:
                try:
                    data = data[os.write(self.fd, data):]
                except BlockingIOError:
                    pass
            self.read_available()

    def read_available(self):
        try:
            while True:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    return
                self.buf += chunk
        except (BlockingIOError, OSError):
            return

    def read_line(self, timeout=REPLY_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line on the serial port; have %r" % self.buf[:200])
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                self.read_available()
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace").strip("\r")

    def query_until_idn(self, timeout=REPLY_TIMEOUT_S):
        """*IDN? after whatever came before: replies to earlier input are skipped."""
        self.write(b"\n*IDN?\n")
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.01, deadline - time.monotonic()))
            if line.startswith('"TESSARIN-'):
                return line


class LineSocket:
    """A TCP connection read line by line, every read bounded by a timeout."""

    def __init__(self, address, port, timeout=REPLY_TIMEOUT_S):
        self.sock = socket.create_connection((address, port), timeout=timeout)
        self.timeout = timeout
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def fill(self, enough, timeout=None):
        """Receives until enough(buffer) holds; raises TimeoutError or EOFError."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not enough(self.buf):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("not enough within the timeout; have %r" % self.buf[:200])
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; have %r" % self.buf[:200])
            self.buf += chunk

    def read_line(self, timeout=None):
        """One line without its line feed."""
        self.fill(lambda buf: b"\n" in buf, timeout)
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def read_exactly(self, n, timeout=None):
        self.fill(lambda buf: len(buf) >= n, timeout)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


class ScpiSocket(LineSocket):
    def write(self, text):
        self.send(text.encode() + b"\n")

    def query(self, text, timeout=None):
        self.write(text)
        return self.read_line(timeout).decode(errors="replace").rstrip("\r")

    def drain_errors(self):
        return drain_errors(self.query)


class ControlClient(LineSocket):
    """The board control socket: one JSON reply line per request, events in between."""

    def __init__(self, address, port, timeout=REPLY_TIMEOUT_S):
        super().__init__(address, port, timeout)
        self.events = []
        self.next_id = 1

    def read_message(self, timeout=None):
        return json.loads(self.read_line(timeout))

    def request(self, cmd, **fields):
        msg = {"cmd": cmd, "id": self.next_id}
        msg.update(fields)
        self.next_id += 1
        self.send(json.dumps(msg).encode() + b"\n")
        return self.reply_to(msg["id"])

    def reply_to(self, ident, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            msg = self.read_message(max(0.01, deadline - time.monotonic()))
            if "event" in msg:
                self.events.append(msg)
                continue
            assert msg.get("id") == ident, "reply %r to request id %r" % (msg, ident)
            return msg

    def ok(self, cmd, **fields):
        reply = self.request(cmd, **fields)
        assert reply.get("ok") is True, "%s %s -> %r" % (cmd, fields, reply)
        return reply

    def wait_event(self, match, timeout=None):
        """The first event (seen already or arriving) for which match(event) is true; it and
        every event before it are taken off the list."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, ev in enumerate(self.events):
                if match(ev):
                    del self.events[:i + 1]
                    return ev
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching event; seen %r" % self.events)
            msg = self.read_message(left)
            if "event" in msg:
                self.events.append(msg)


# USB/IP wire format (big-endian headers; setup packets and payloads as on the bus).
USBIP_VERSION = 0x0111
OP_REQ_DEVLIST, OP_REP_DEVLIST = 0x8005, 0x0005
OP_REQ_IMPORT, OP_REP_IMPORT = 0x8003, 0x0003
CMD_SUBMIT, RET_SUBMIT, CMD_UNLINK, RET_UNLINK = 1, 3, 2, 4
USB_DEVICE_STRUCT = struct.Struct(">256s32sIIIHHHBBBBBB")


class UsbipClient:
    """A minimal USB/IP client: device list, import, control transfers on endpoint 0."""

    def __init__(self, address, port, timeout=REPLY_TIMEOUT_S):
        self.sock = socket.create_connection((address, port), timeout=timeout)
        self.seq = 0
        self.devid = 0

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def recv_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("USB/IP server closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def devlist(self):
        self.sock.sendall(struct.pack(">HHI", USBIP_VERSION, OP_REQ_DEVLIST, 0))
        version, code, status = struct.unpack(">HHI", self.recv_exactly(8))
        assert (version, code, status) == (USBIP_VERSION, OP_REP_DEVLIST, 0)
        (count,) = struct.unpack(">I", self.recv_exactly(4))
        devices = []
        for _ in range(count):
            dev = self.parse_device(self.recv_exactly(USB_DEVICE_STRUCT.size))
            dev["interfaces"] = [tuple(self.recv_exactly(4)[:3]) for _ in range(dev["num_interfaces"])]
            devices.append(dev)
        return devices

    @staticmethod
    def parse_device(raw):
        f = USB_DEVICE_STRUCT.unpack(raw)
        return {"path": f[0].rstrip(b"\0").decode(), "busid": f[1].rstrip(b"\0").decode(),
                "busnum": f[2], "devnum": f[3], "speed": f[4], "vid": f[5], "pid": f[6],
                "bcd_device": f[7], "class": f[8], "subclass": f[9], "protocol": f[10],
                "configuration": f[11], "num_configurations": f[12], "num_interfaces": f[13]}

    def import_device(self, busid):
        self.sock.sendall(struct.pack(">HHI32s", USBIP_VERSION, OP_REQ_IMPORT, 0, busid.encode()))
        version, code, status = struct.unpack(">HHI", self.recv_exactly(8))
        assert (version, code) == (USBIP_VERSION, OP_REP_IMPORT), (version, code)
        if status != 0:
            return None
        dev = self.parse_device(self.recv_exactly(USB_DEVICE_STRUCT.size))
        self.devid = (dev["busnum"] << 16) | dev["devnum"]
        return dev

    def submit(self, ep, direction, length, setup=b"\0" * 8, data=b""):
        self.seq += 1
        flags = 0x200 if direction == 1 else 0
        head = struct.pack(">IIIII", CMD_SUBMIT, self.seq, self.devid, direction, ep)
        head += struct.pack(">IiiiI", flags, length, 0, 0, 0) + setup
        self.sock.sendall(head + data)
        return self.seq

    def read_ret_submit(self):
        head = self.recv_exactly(48)
        command, seq, _, _, _ = struct.unpack(">IIIII", head[:20])
        status, actual, _, _, _ = struct.unpack(">iiiii", head[20:40])
        assert command == RET_SUBMIT, "command %d" % command
        return seq, status, actual

    def control_in(self, request_type, request, value, index, length):
        setup = struct.pack("<BBHHH", request_type, request, value, index, length)
        seq = self.submit(0, 1, length, setup)
        got_seq, status, actual = self.read_ret_submit()
        assert got_seq == seq, "RET_SUBMIT seq %d for %d" % (got_seq, seq)
        data = self.recv_exactly(actual) if status == 0 and actual > 0 else b""
        return status, data

    def get_descriptor(self, kind, index, length, lang=0):
        status, data = self.control_in(0x80, 6, (kind << 8) | index, lang, length)
        assert status == 0, "GET_DESCRIPTOR %d/%d: status %d" % (kind, index, status)
        return data

    def string(self, index):
        langs = self.get_descriptor(3, 0, 255)
        lang = struct.unpack("<H", langs[2:4])[0] if len(langs) >= 4 else 0x0409
        raw = self.get_descriptor(3, index, 255, lang)
        return raw[2:raw[0]].decode("utf-16-le")

    def serial_number(self):
        device = self.get_descriptor(1, 0, 18)
        return self.string(device[16])
