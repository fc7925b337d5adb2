"""A tessarinctl that runs on (watch, exporter): its output read line by line with a bound,
and Ctrl-C to end it."""
import queue
import signal
import subprocess
import sys
import threading
import time

from conftest import TESSARINCTL


class Running:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, TESSARINCTL] + [str(a) for a in args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = queue.Queue(), queue.Queue()
        for stream, q in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, q=q: [q.put(line) for line in s],
                             daemon=True).start()

    def line(self, which="out", timeout=30.0):
        try:
            return (self.out if which == "out" else self.err).get(timeout=timeout).rstrip("\n")
        except queue.Empty:
            raise AssertionError("no line within %.0f s; standard error: %r" % (
                timeout, list(self.err.queue))) from None

    def until(self, match, which="out", timeout=30.0):
        """The first line for which match(line) is true; the lines before it are passed."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            try:
                line = self.line(which, max(0.01, deadline - time.monotonic()))
            except AssertionError:
                raise AssertionError("no matching line within %.0f s; seen %r" % (timeout, seen))
            if match(line):
                return line
            seen.append(line)

    def interrupt(self):
        """Ctrl-C; the exit status."""
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(30)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
