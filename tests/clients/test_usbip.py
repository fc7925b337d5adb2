"""The USB/IP export as a Linux host drives it, one URB at a time over a raw socket: USBTMC
messages on the bulk endpoints, a pending interrupt URB, unlinks, stalls."""
import re
import struct

import pytest

from simulator import CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK

ECONNRESET, EPIPE = -104, -32
EP_BULK, EP_INTERRUPT = 1, 4


@pytest.fixture(scope="module")
def idn(firmware_version):
    """The *IDN? reply of this build as the bulk-IN data carries it; group 1 is the serial."""
    return re.compile(rb'^"TESSARIN-(\d{6}),%s"\n$' % re.escape(firmware_version).encode())


class Host:
    """URBs in flight by sequence number; every completion must belong to one of them."""

    def __init__(self, client):
        self.c = client
        self.inflight = {}  # seq -> direction
        self.done = {}      # seq -> (status, data)
        self.unlinks = {}   # unlink seq -> status
        self.tag = 0

    def submit(self, ep, direction, length, setup=b"\0" * 8, data=b""):
        seq = self.c.submit(ep, direction, length, setup, data)
        self.inflight[seq] = direction
        return seq

    def unlink(self, victim):
        self.c.seq += 1
        seq = self.c.seq
        head = struct.pack(">IIIII", CMD_UNLINK, seq, self.c.devid, 0, 0)
        self.c.sock.sendall(head + struct.pack(">I", victim) + b"\0" * 24)
        self.inflight[seq] = "unlink"
        return seq

    def read_one(self):
        head = self.c.recv_exactly(48)
        command, seq = struct.unpack(">II", head[:8])
        assert seq in self.inflight, "completion of seq %d, which is not in flight" % seq
        kind = self.inflight.pop(seq)
        if command == RET_UNLINK:
            assert kind == "unlink", "RET_UNLINK for URB %d" % seq
            self.unlinks[seq] = struct.unpack(">i", head[20:24])[0]
            return
        assert command == RET_SUBMIT and kind != "unlink", (command, kind)
        status, actual = struct.unpack(">ii", head[20:28])
        data = self.c.recv_exactly(actual) if kind == 1 and actual > 0 else b""
        self.done[seq] = (status, data)

    def wait(self, seq):
        while seq not in self.done and seq not in self.unlinks:
            self.read_one()
        return self.done.pop(seq) if seq in self.done else self.unlinks.pop(seq)

    def control(self, request_type, request, value, index, length, data=b""):
        direction = 1 if request_type & 0x80 else 0
        setup = struct.pack("<BBHHH", request_type, request, value, index, length)
        return self.wait(self.submit(0, direction, length if direction else len(data), setup, data))

    def next_tag(self):
        self.tag = self.tag % 255 + 1
        return self.tag

    def bulk_header_out(self, msg_id, size, attributes, payload=b""):
        """One USBTMC bulk-OUT message (header, payload, alignment); returns its bTag."""
        tag = self.next_tag()
        msg = struct.pack("<BBBBIB3x", msg_id, tag, 0xFF ^ tag, 0, size, attributes)
        msg += payload + b"\0" * (-len(payload) % 4)
        status, _ = self.wait(self.submit(EP_BULK, 0, len(msg), data=msg))
        assert status == 0, "bulk OUT of MsgID %d: status %d" % (msg_id, status)
        return tag

    def tmc_write(self, text):
        payload = text.encode()
        self.bulk_header_out(1, len(payload), 1, payload)  # DEV_DEP_MSG_OUT with EOM

    def tmc_request(self, size=4096):
        return self.bulk_header_out(2, size, 0)  # REQUEST_DEV_DEP_MSG_IN

    def tmc_read(self, size=4096):
        tag = self.tmc_request(size)
        status, data = self.wait(self.submit(EP_BULK, 1, size + 64))
        assert status == 0, "bulk IN status %d" % status
        msg_id, got_tag, inverse, _, length, attr = struct.unpack("<BBBBIB", data[:9])
        assert (msg_id, got_tag, inverse) == (2, tag, 0xFF ^ tag), data[:12]
        assert attr & 1, "no end of message"
        assert len(data) >= 12 + length
        return data[12:12 + length]

    def tmc_query(self, text):
        self.tmc_write(text + "\n")
        return self.tmc_read()


def configured_host(sim):
    client = sim.usbip_import()
    host = Host(client)
    assert host.control(0x00, 9, 1, 0, 0)[0] == 0, "SET_CONFIGURATION"
    return host


def test_usbtmc_messages_over_usbip(sim, idn):
    host = configured_host(sim)
    try:
        interrupt = host.submit(EP_INTERRUPT, 1, 2)  # stays pending, as the driver keeps it
        for _ in range(2):
            m = idn.match(host.tmc_query("*IDN?"))
            assert m and m.group(1).decode() == sim.serial
        host.tmc_write("PORT2 ON\n")
        assert host.tmc_query("PORT2?") == b"1\n"
        # A reply longer than one packet arrives whole in one bulk-IN URB.
        listing = host.tmc_query("SYST:HELP:HEAD?")
        assert listing.startswith(b"#") and b"\n*IDN?/qonly/\n" in listing
        assert interrupt in host.inflight, "the interrupt URB completed without a reason"
        status = host.wait(host.unlink(interrupt))
        assert status == ECONNRESET
    finally:
        host.c.close()


def test_import_starts_without_the_bridges_requests(sim, idn):
    """The SCPI socket bridge keeps a REQUEST_DEV_DEP_MSG_IN pending at the device from the
    moment it starts. The import's bus reset ends it: a reply goes out only under a request of
    the importing host, with that request's bTag."""
    host = configured_host(sim)
    try:
        interrupt = host.submit(EP_INTERRUPT, 1, 2)
        early = host.submit(EP_BULK, 1, 4160)  # taken only under a request of ours
        host.tmc_write("*CLS;*SRE 16\n")      # the reply's MAV raises a service request
        host.tmc_write("*IDN?\n")
        status, data = host.wait(interrupt)
        assert status == 0 and data[0] == 0x81 and data[1] & 0x50 == 0x50, data.hex()
        assert early in host.inflight, "a reply without a request: %r" % (host.done[early],)
        tag = host.tmc_request()
        status, data = host.wait(early)
        assert status == 0 and tuple(data[:3]) == (2, tag, 0xFF ^ tag), data[:12]
        assert idn.match(data[12:12 + struct.unpack("<I", data[4:8])[0]])
    finally:
        host.c.close()


def test_unlinked_urb_is_never_answered(sim, idn):
    host = configured_host(sim)
    try:
        # A bulk IN with no request behind it has nothing to carry: it stays pending.
        idle = host.submit(EP_BULK, 1, 4160)
        assert host.wait(host.unlink(idle)) == ECONNRESET
        # A query after it is answered to its own request; a completion of the unlinked URB
        # would fail in read_one as not in flight.
        assert idn.match(host.tmc_query("*IDN?"))
        # The same with a request pending at the device when its IN URB goes.
        host.tmc_write("*IDN?\n")
        host.tmc_request()
        lost = host.submit(EP_BULK, 1, 4160)
        status = host.wait(host.unlink(lost))
        if status == 0:
            # Completed before the unlink arrived: its RET_SUBMIT came first and is taken.
            assert lost in host.done
            host.done.pop(lost)
        else:
            assert status == ECONNRESET
        assert host.tmc_query("NPOR?").endswith(b"6\n")
    finally:
        host.c.close()


def test_service_request_on_the_interrupt_endpoint(sim):
    host = configured_host(sim)
    try:
        interrupt = host.submit(EP_INTERRUPT, 1, 2)
        host.tmc_write("*CLS;*SRE 4\n")
        assert host.tmc_query("*SRE?") == b"4\n"
        host.tmc_write("FOO\n")
        status, data = host.wait(interrupt)
        assert status == 0 and len(data) == 2
        assert data[0] == 0x81 and data[1] & 0x44 == 0x44, data.hex()
        assert host.tmc_query("SYST:ERR?") == b'"-113,"Undefined header;FOO""\n'
    finally:
        host.c.close()


def test_control_requests_stall_and_are_cut_to_wlength(sim, idn):
    host = configured_host(sim)
    try:
        status, _ = host.control(0xC0, 1, 0, 0, 8)  # a vendor request: stalls
        assert status == EPIPE
        status, data = host.control(0x80, 6, 0x0100, 0, 64)  # device descriptor after a stall
        assert status == 0 and len(data) == 18
        status, data = host.control(0x80, 6, 0x0200, 0, 9)  # first 9 bytes of the configuration
        assert status == 0 and len(data) == 9
        total = struct.unpack("<H", data[2:4])[0]
        status, data = host.control(0x80, 6, 0x0200, 0, 0xFFFF)
        assert status == 0 and len(data) == total
        # USBTMC GET_CAPABILITIES on interface 0.
        status, caps = host.control(0xA1, 7, 0, 0, 0x18)
        assert status == 0 and len(caps) == 0x18 and caps[0] == 1
        assert idn.match(host.tmc_query("*IDN?"))
    finally:
        host.c.close()
