"""What a click may ask for: each action checked and turned into a call of the device model
or a board-control request (those only with a simulator)."""
from typing import Any, Callable, Dict, Optional, Tuple

from ..device import Device
from ..names import NAME_RULE, is_valid_name

INPUTS = ("1", "2", "3", "4", "5", "6", "host2", "toggle")


class BadRequest(ValueError):
    pass


def _int(body: Dict[str, Any], key: str) -> int:
    value = body.get(key)
    if not isinstance(value, int) or isinstance(value, bool):
        raise BadRequest("%s: a number is needed" % key)
    return value


def _bool(body: Dict[str, Any], key: str) -> bool:
    value = body.get(key)
    if not isinstance(value, bool):
        raise BadRequest("%s: true or false is needed" % key)
    return value


def _name(body: Dict[str, Any]) -> str:
    value = body.get("name")
    if not isinstance(value, str) or not is_valid_name(value):
        raise BadRequest("name: " + NAME_RULE)
    return value


def _level(body: Dict[str, Any]) -> str:
    if body.get("level") not in ("high", "low"):
        raise BadRequest("level: high or low")
    return str(body["level"])


def _input(body: Dict[str, Any]) -> str:
    if body.get("input") not in INPUTS:
        raise BadRequest("input: one of " + ", ".join(INPUTS))
    return str(body["input"])


def _set_power(dev: Device, port: int, on: bool) -> None:
    dev.port(port).power = on


def _set_data(dev: Device, port: int, on: bool) -> None:
    dev.port(port).data = on


def _set_name(dev: Device, port: int, name: str) -> None:
    dev.port(port).name = name


def _set_host(dev: Device, number: int) -> None:
    dev.host = number


DeviceCall = Callable[[Device], None]


def device_action(body: Dict[str, Any]) -> Optional[DeviceCall]:
    """The device-model call an action asks for; None when it is not a device action."""
    kind = body.get("action")
    if kind == "power":
        port, on = _int(body, "port"), _bool(body, "on")
        return lambda dev: _set_power(dev, port, on)
    if kind == "data":
        port, on = _int(body, "port"), _bool(body, "on")
        return lambda dev: _set_data(dev, port, on)
    if kind == "name":
        port, name = _int(body, "port"), _name(body)
        return lambda dev: _set_name(dev, port, name)
    if kind == "clear":
        port = _int(body, "port")
        return lambda dev: dev.port(port).clear_overcurrent()
    if kind == "host":
        number = _int(body, "host")
        return lambda dev: _set_host(dev, number)
    if kind == "save":
        return lambda dev: dev.save()
    if kind == "recall":
        return lambda dev: dev.recall()
    return None


def board_action(body: Dict[str, Any]) -> Optional[Tuple[str, Dict[str, Any]]]:
    """The board-control request (command, fields) an action asks for; None when it is not
    a board action."""
    kind = body.get("action")
    if kind == "input":
        return "input", {"input": _input(body), "level": _level(body)}
    if kind == "overcurrent":
        return "overcurrent", {"port": _int(body, "port"), "active": _bool(body, "active")}
    if kind == "plug":
        return "host", {"host": _int(body, "host"), "present": _bool(body, "present")}
    if kind in ("button", "power-cycle"):
        return str(kind), {}
    return None
