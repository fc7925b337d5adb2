"""labgrid resource and drivers for a TESSARIN, loaded with an environment file's
`imports: [tessarin.labgrid]`:

    targets:
      main:
        resources:
          TessarinPort: {device: "716184", index: 3}
          TessarinHostMux: {device: "716184"}
        drivers:
          TessarinPowerDriver: {delay: 2.0}
          TessarinHostMuxDriver: {}
    imports:
      - tessarin.labgrid

`device` is anything `tessarinctl -d` takes. TessarinPowerDriver implements labgrid's
PowerProtocol (on, off, cycle) and `get`; TessarinHostMuxDriver selects the upstream host
(`select(host)`, `get()`), for which labgrid has no protocol. labgrid's remote coordinator
(labgrid-client/exporter, which needs a router Debian does not ship) is out of scope."""
from typing import Optional

import attr
from labgrid.driver.common import Driver
from labgrid.driver.powerdriver import PowerResetMixin
from labgrid.factory import target_factory
from labgrid.protocol import PowerProtocol
from labgrid.resource.common import Resource
from labgrid.step import step

from .device import Device
from .times import check_seconds


@target_factory.reg_resource
@attr.s(eq=False)
class TessarinPort(Resource):
    """One downstream port (index 1 to 6) of a TESSARIN."""

    device = attr.ib(validator=attr.validators.instance_of(str), converter=str)
    index = attr.ib(validator=attr.validators.instance_of(int), converter=int)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.avail = True


@target_factory.reg_resource
@attr.s(eq=False)
class TessarinHostMux(Resource):
    """The upstream host multiplexer of a TESSARIN."""

    device = attr.ib(validator=attr.validators.instance_of(str), converter=str)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.avail = True


class _DeviceDriver(Driver):
    def _open(self, device: str) -> Device:
        return Device(device)


@target_factory.reg_driver
@attr.s(eq=False)
class TessarinPowerDriver(_DeviceDriver, PowerResetMixin, PowerProtocol):
    """Switches the supply of one TESSARIN port; `delay` is the off time of a cycle."""

    bindings = {"port": "TessarinPort"}
    delay: float = attr.ib(default=2.0)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.delay = check_seconds(self.delay, "delay")  # known bad before anything switches
        self._dev: Optional[Device] = None

    def on_activate(self) -> None:
        self._dev = self._open(self.port.device)

    def on_deactivate(self) -> None:
        if self._dev is not None:
            self._dev.close()
        self._dev = None

    @Driver.check_active
    @step()
    def on(self) -> None:
        self._dev.port(self.port.index).on()  # type: ignore[union-attr]

    @Driver.check_active
    @step()
    def off(self) -> None:
        self._dev.port(self.port.index).off()  # type: ignore[union-attr]

    @Driver.check_active
    @step()
    def cycle(self) -> None:
        # the library's cycle: under the lock, and Ctrl-C puts the port back as it was
        self._dev.port(self.port.index).cycle(off_time=self.delay)  # type: ignore[union-attr]

    @Driver.check_active
    def get(self) -> bool:
        return self._dev.port(self.port.index).power  # type: ignore[union-attr]


@target_factory.reg_driver
@attr.s(eq=False)
class TessarinHostMuxDriver(_DeviceDriver):
    """Selects which of the two upstream hosts the ports are connected to."""

    bindings = {"mux": "TessarinHostMux"}

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._dev: Optional[Device] = None

    def on_activate(self) -> None:
        self._dev = self._open(self.mux.device)

    def on_deactivate(self) -> None:
        if self._dev is not None:
            self._dev.close()
        self._dev = None

    @Driver.check_active
    @step(args=["host"])
    def select(self, host: int) -> None:
        """Host 1 or 2; one that is not plugged is refused (DeviceError -200)."""
        self._dev.host = host  # type: ignore[union-attr]

    @Driver.check_active
    def get(self) -> int:
        return self._dev.host  # type: ignore[union-attr]
