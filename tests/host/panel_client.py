"""`tessarinctl panel` for the tests: started on a free port, its URL (with the token it
carries) read from the line it prints, requests with any Host, Origin and token, and the event
stream read event by event."""
import http.client
import json
import select
import signal
import subprocess
import sys
import time
from urllib.parse import parse_qs, urlsplit

from conftest import TESSARINCTL

START_TIMEOUT_S = 30.0
OWN = object()  # request(): the panel's own token


class PanelServer:
    def __init__(self, serial, *extra):
        self.proc = subprocess.Popen(
            # faulthandler: a panel that does not stop is asked for its threads' stacks
            [sys.executable, "-X", "faulthandler", TESSARINCTL, "-d", serial, "panel",
             "--http-port", "0"] +
            list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_TIMEOUT_S)
        line = self.proc.stdout.readline() if ready else ""
        if "http://" not in line:
            self.proc.kill()
            raise AssertionError("no URL from the panel: %r %s" % (
                line, self.proc.stderr.read()))
        self.url = line.split(" ")[-1].strip()
        parts = urlsplit(self.url)
        self.port = parts.port
        self.token = (parse_qs(parts.query).get("token") or [None])[0]
        self.base = "%s://%s" % (parts.scheme, parts.netloc)  # what a stranger knows
        self.host = "127.0.0.1:%d" % self.port
        self.origin = "http://" + self.host

    def stop(self):
        """SIGTERM ends the panel cleanly (exit status 0)."""
        self.proc.terminate()
        try:
            rc = self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGABRT)  # faulthandler prints every thread's stack
            _, err = self.proc.communicate(timeout=20)
            raise AssertionError("the panel did not end on SIGTERM within 20 s:\n" + err[-6000:])
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        return rc

    def request(self, method, path, body=None, host=None, origin=None, headers=None,
                content_type="application/json", token=OWN):
        """(status, parsed JSON or text) of one request with the given Host and Origin,
        carrying the panel's token (or `token`; None: none) as a bearer token."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", self.host if host is None else host)
            if origin:
                conn.putheader("Origin", origin)
            token = self.token if token is OWN else token
            if token:
                conn.putheader("Authorization", "Bearer " + token)
            for key, value in (headers or {}).items():
                conn.putheader(key, value)
            data = b""
            if body is not None:
                data = (json.dumps(body) if not isinstance(body, str) else body).encode()
                conn.putheader("Content-Type", content_type)
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data or None)
            resp = conn.getresponse()
            if resp.getheader("Content-Type", "").startswith("text/event-stream"):
                return resp.status, "stream"
            text = resp.read().decode()
            try:
                return resp.status, json.loads(text)
            except ValueError:
                return resp.status, text
        finally:
            conn.close()

    def open_stream(self, source="127.0.0.1"):
        """An event stream held open from the given source address: (status, connection);
        close the connection to end it."""
        query = urlsplit(self.url).query
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10,
                                          source_address=(source, 0))
        conn.request("GET", "/api/events" + ("?" + query if query else ""),
                     headers={"Host": self.host})
        resp = conn.getresponse()
        if resp.status != 200:
            resp.read()
        return resp.status, conn

    def fill_streams(self, source="127.0.0.1", limit=1000):
        """Event streams from `source` until the panel refuses one (503): the ones held."""
        held = []
        for _ in range(limit):
            status, conn = self.open_stream(source)
            if status == 503:
                conn.close()
                return held
            assert status == 200, status
            held.append(conn)
        raise AssertionError("no stream refused after %d" % limit)

    def act(self, **body):
        status, reply = self.request("POST", "/api/action", body, origin=self.origin)
        assert status == 200, (body, status, reply)
        return reply

    def state(self):
        status, reply = self.request("GET", "/api/state")
        assert status == 200, reply
        return reply

    def wait_state(self, condition, timeout=10.0):
        """The first pushed state for which condition(state) holds, read off the event
        stream (the page's own feed)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("GET", "/api/events", headers=dict(
                {"Host": self.host}, **({"Authorization": "Bearer " + self.token}
                                        if self.token else {})))
            resp = conn.getresponse()
            assert resp.status == 200
            deadline = time.monotonic() + timeout
            state = None
            while time.monotonic() < deadline:
                line = resp.fp.readline().decode()
                if line.startswith("data: "):
                    state = json.loads(line[6:])
                    if condition(state):
                        return state
            raise AssertionError("no such state pushed within %.0f s; the last: %s" % (
                timeout, json.dumps(state)[:3000]))
        finally:
            conn.close()


def port_of(state, n):
    return state["device"]["status"]["ports"][n - 1]
