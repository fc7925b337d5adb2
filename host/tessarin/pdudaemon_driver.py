"""pdudaemon driver: a TESSARIN's ports 1 to 6 as PDU outlets.

pdudaemon configuration (`/etc/pdudaemon/pdudaemon.conf`):

    "pdus": {"rig": {"driver": "tessarin", "device": "716184"}}

`device` is anything `tessarinctl -d` takes (serial number, VISA resource, path, HOST:PORT).
pdudaemon finds the driver through the entry-point group `pdudaemon.driver`; `tessarin-pdudaemon`
runs pdudaemon with pdudaemon's own arguments in the Python that has this package (a venv)."""
import logging
import sys
from typing import Any, Dict, List, Optional

from pdudaemon.drivers.driver import PDUDriver

from .device import NUM_PORTS, Device

log = logging.getLogger("pdud.drivers.tessarin")


class TessarinDriver(PDUDriver):
    """Switches one port per request; every request is one locked transaction."""

    def __init__(self, hostname: str, settings: Dict[str, Any]) -> None:
        super().__init__()
        self.hostname = hostname
        self.settings = settings
        self.device: Optional[str] = settings.get("device")
        self.wait_lock = float(settings.get("wait_lock", 30))

    @classmethod
    def accepts(cls, drivername: str) -> bool:
        return drivername == "tessarin"

    def port_interaction(self, command: str, port_number: Any) -> None:
        index = int(port_number)
        if not 1 <= index <= NUM_PORTS:
            raise ValueError("TESSARIN has ports 1 to %d, not %s" % (NUM_PORTS, port_number))
        with Device(self.device, wait_lock=self.wait_lock) as dev:
            log.debug("%s port %d %s", dev.serial, index, command)
            if command == "on":
                dev.port(index).on()
            elif command == "off":
                dev.port(index).off()
            else:
                raise ValueError("unknown request %r" % command)


def launch(argv: Optional[List[str]] = None) -> Any:
    """tessarin-pdudaemon: pdudaemon itself, with this driver importable."""
    import pdudaemon

    sys.argv = ["pdudaemon"] + list(sys.argv[1:] if argv is None else argv)
    return pdudaemon.main()
