"""pdudaemon driver: a TESSARIN's ports 1 to 6 as PDU outlets.

pdudaemon configuration (`/etc/pdudaemon/pdudaemon.conf`):

    "pdus": {"rig": {"driver": "tessarin", "device": "716184"}}

`device` (required) is anything `tessarinctl -d` takes (serial number, VISA resource, path,
HOST:PORT); `wait_lock` (seconds, default 30) how long a job waits for another user of the
device. pdudaemon finds the driver through the entry-point group `pdudaemon.driver`;
`tessarin-pdudaemon` runs pdudaemon with pdudaemon's own arguments in the Python that has this
package (a venv), and in its --drive mode exits 1 when a job failed.

pdudaemon retries every failed job (5 s apart) and never tells anyone it failed. This module
runs a TESSARIN job itself instead: a job that cannot succeed (a port other than 1 to 6, a
request other than on or off, a device string that names nothing, a configuration entry in
error) fails at once; one that may succeed later (the device unreachable, restarted, locked)
is tried as often as pdudaemon's retries say. Every failure is logged with its reason."""
import logging
import sys
import time
from typing import Any, Dict, List, Optional, Tuple

from pdudaemon.drivers.driver import PDUDriver
from pdudaemon.pdurunner import PDURunner

from .device import Device
from .discovery import UsageError
from .errors import DeviceError, SeveralDevicesError, TessarinError
from .names import NUM_PORTS, BadArgument
from .runtime import UnsafeFileError
from .times import MAX_SECONDS, check_seconds

log = logging.getLogger("pdud.drivers.tessarin")

RETRY_PAUSE_S = 5.0  # as pdudaemon's own retries

#: (hostname, port, request, reason) of every job that failed in this process, any driver's.
failures: List[Tuple[str, Any, str, str]] = []


class JobRefused(Exception):
    """A job that cannot succeed, however often it is tried."""


def _check_settings(hostname: str, settings: Dict[str, Any]) -> Optional[str]:
    """What is wrong with a configuration entry, naming it; None when nothing is."""
    device = settings.get("device")
    if not isinstance(device, str) or not device.strip():
        return ('pdus entry "%s": "device" is required (a serial number, VISA resource, '
                'path or HOST:PORT), not %s' % (hostname, "missing" if device is None
                                                else repr(device)))
    wait = settings.get("wait_lock", 30)
    try:
        if isinstance(wait, str):
            raise BadArgument("a string")  # JSON's "30" is a mistake, not seconds
        check_seconds(wait, "wait_lock")  # the rule Device() applies, known before a job
    except BadArgument:
        return 'pdus entry "%s": "wait_lock" must be a number of seconds from 0 to %g, not ' \
            '%r' % (hostname, MAX_SECONDS, wait)
    return None


class TessarinDriver(PDUDriver):
    """Switches one port per request; every request is one locked transaction. An entry in
    error is logged when pdudaemon starts and fails each of its jobs; the others run on."""

    def __init__(self, hostname: str, settings: Dict[str, Any]) -> None:
        super().__init__()
        self.hostname = hostname
        self.settings = settings
        self.config_error = _check_settings(hostname, settings)
        if self.config_error:
            log.error("%s; its jobs fail until the configuration is mended", self.config_error)
        self.device: Optional[str] = settings.get("device")
        self.wait_lock = 30.0 if self.config_error else float(settings.get("wait_lock", 30))

    @classmethod
    def accepts(cls, drivername: str) -> bool:
        return drivername == "tessarin"

    def port_interaction(self, command: str, port_number: Any) -> None:
        if self.config_error:
            raise JobRefused(self.config_error)
        if command not in ("on", "off"):
            raise JobRefused("unknown request %r (on, off or reboot)" % command)
        try:
            index = int(str(port_number).strip())
        except ValueError:
            index = 0
        if not 1 <= index <= NUM_PORTS:
            raise JobRefused("TESSARIN has ports 1 to %d, not %s" % (NUM_PORTS, port_number))
        try:
            with Device(self.device, wait_lock=self.wait_lock) as dev:
                log.debug("%s port %d %s", dev.serial, index, command)
                if command == "on":
                    dev.port(index).on()
                else:
                    dev.port(index).off()
        except (UsageError, BadArgument, DeviceError, SeveralDevicesError,
                UnsafeFileError) as exc:  # none passes by trying again
            raise JobRefused(str(exc)) from exc

    def run_job(self, port: Any, request: str, tries: int) -> bool:
        """The job, tried up to `tries` times while its failure may pass; whether it was done."""
        for attempt in range(1, max(1, tries) + 1):
            try:
                self.port_interaction(request, port)
                return True
            except JobRefused as exc:
                reason = str(exc)
                break
            except (TessarinError, OSError) as exc:
                reason = str(exc)
                if attempt >= tries:
                    break
                log.warning("%s port %s %s failed (attempt %d of %d): %s", self.hostname, port,
                            request, attempt, tries, reason)
                time.sleep(RETRY_PAUSE_S)
        log.error("%s port %s %s failed: %s", self.hostname, port, request, reason)
        failures.append((self.hostname, port, request, reason))
        return False


_pdudaemon_do_job = PDURunner.do_job


def _do_job(runner: PDURunner, port: Any, request: str) -> Any:
    """PDURunner.do_job, which runs a TESSARIN's job as run_job does and notes every driver's
    failure for the exit status of --drive."""
    if isinstance(runner.driver, TessarinDriver):
        runner.logger.info("Processing job for PDU %s: (%s %s)", runner.hostname, request, port)
        return runner.driver.run_job(port, request, runner.retries)
    result = _pdudaemon_do_job(runner, port, request)
    if result is False:
        failures.append((runner.hostname, port, request, "the driver failed"))
    return result


PDURunner.do_job = _do_job


def launch(argv: Optional[List[str]] = None) -> Any:
    """tessarin-pdudaemon: pdudaemon itself, with this driver importable; --drive exits 1 when
    a job failed (pdudaemon's own exits 0)."""
    import pdudaemon

    args = list(sys.argv[1:] if argv is None else argv)
    sys.argv = ["pdudaemon"] + args
    result = pdudaemon.main()
    if "--drive" in args and failures:
        return 1
    return result
