"""tessarinctl: one shell command for a TESSARIN, however it is reached.

Exit status: 0 done; 1 the device refused a command (or a firmware file); 2 usage; 3 no such device, several
without -d, unreachable, restarted during the command, or locked by another process."""
import argparse
import errno
import json
import os
import signal
import sys
from typing import Any, Callable, Dict, List, NoReturn, Optional, Tuple

from . import __version__, image, usbid
from . import update as update_mod
from .device import Device, PortState
from .cycling import CycleInterrupted
from .discovery import Found, UsageError, devices
from .portlist import describe, parse_ports
from .settings import BY_ATTRIBUTE, KeywordSetting
from .errors import (DeviceError, DeviceRestarted, LockTimeout, NoDeviceError, NotDone,
                     SeveralDevicesError, TessarinError, UnreachableError, mask_secrets,
                     unlocks_service)
from .names import NUM_PORTS, BadArgument
from .runtime import UnsafeFileError
from .session import Session
from .polling import POLL_S
from .times import check_seconds

EXIT_OK, EXIT_REFUSED, EXIT_USAGE, EXIT_NO_DEVICE = 0, 1, 2, 3
PROG = "tessarinctl"


def _on_off(text: str) -> bool:
    word = text.lower()
    if word in ("on", "1"):
        return True
    if word in ("off", "0"):
        return False
    raise argparse.ArgumentTypeError("expected on or off, not %r" % text)


def _port_index(text: str) -> List[int]:
    try:
        number = int(text)  # one port: its number goes to the device as before
    except ValueError:
        number = None
    if number is not None:
        if not 1 <= number <= NUM_PORTS:
            raise argparse.ArgumentTypeError("ports are 1 to %d, not %s" % (NUM_PORTS, text))
        return [number]
    try:
        return parse_ports(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("expected a whole number, 1 or more, not %r" % text)
    return value


def _keyword_of(setting: KeywordSetting) -> Callable[[str], str]:
    def convert(text: str) -> str:
        try:
            return setting.keyword(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected %s, not %r" % (
                " or ".join(setting.choices()), text)) from None
    return convert


def _seconds(text: str, zero: bool = True) -> float:
    try:
        return check_seconds(text, "SECONDS", zero=zero)
    except BadArgument as exc:
        raise argparse.ArgumentTypeError(str(exc).partition(": ")[2])


def _timeout(text: str) -> float:
    return _seconds(text, zero=False)


#: The setting verbs: the Device attribute each sets and what it is, for the help.
SETTING_VERBS = {
    "switching": ("switching_behavior", "the switching behaviour"),
    "controller": ("switching_controller", "who switches: commands, or the inputs too"),
    "input-logic": ("input_logic", "the external inputs' active level"),
    "input-action": ("input_action", "what an active external input does"),
}


class ParseError(Exception):
    """A usage error found by argparse, with the (sub)parser that found it."""

    def __init__(self, parser: argparse.ArgumentParser, message: str) -> None:
        super().__init__(message)
        self.parser = parser


class Parser(argparse.ArgumentParser):
    """argparse's parser, whose usage errors are raised instead of ending the program, so that
    they are reported like every other failure (in JSON too)."""

    def error(self, message: str) -> "NoReturn":
        raise ParseError(self, message)


def _wants_json(argv: List[str]) -> bool:
    return any(a.startswith("--js") and "--json".startswith(a) for a in argv)


def build_parser() -> argparse.ArgumentParser:
    common = Parser(add_help=False)
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print the result as one JSON object (fields in tessarinctl(1))")
    parser = Parser(
        prog=PROG, parents=[common],
        description="Switch the ports and host of a TESSARIN USB port switch.",
        epilog="DEVICE is a six-digit serial number, a VISA resource (USB0::...::INSTR, "
               "ASRL...::INSTR, TCPIP::host::port::SOCKET), a path (/dev/usbtmcN, "
               "/dev/ttyACMn, any serial port), usb:PATH (the USB location, as in sysfs: "
               "usb:1-1.4) or HOST:PORT (a simulator's SCPI socket). "
               "Exit status: 0 done, 1 refused by the device (or a firmware file), 2 usage, 3 no such device, "
               "several without -d, unreachable, restarted, or locked.")
    parser.add_argument("-d", "--device", default=os.environ.get("TESSARIN_DEVICE") or None,
                        help="the device: serial, address, resource or usb:PATH (default: "
                             "$TESSARIN_DEVICE, else the only one)")
    parser.add_argument("--all", action="store_true",
                        help="every device found (watch, exporter and firmware update only)")
    parser.add_argument("--wait-lock", type=_seconds, default=30.0, metavar="SECONDS",
                        help="how long to wait for another process using the device "
                             "(default 30)")
    parser.add_argument("--timeout", type=_timeout, default=5.0, metavar="SECONDS",
                        help="how long the command may wait for the device in all: "
                             "connecting, a busy device, replies (default 5; above 0; the "
                             "lock's wait, a cycle's off time and a restart's return come on "
                             "top)")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    sub.add_parser("list", parents=[common], help="list every reachable device",
                   description="Every reachable device: serial number, way and address.")
    sub.add_parser("status", parents=[common], help="show identity, ports, host, switching",
                   description="Identity; per port power, data lines, name, overcurrent "
                               "flag; selected host; switching behaviour, controller, input "
                               "logic and action.")

    port = sub.add_parser("port", parents=[common], help="switch or show ports",
                          description="Without an action: the ports' state. Several ports "
                                      "(1,3,5, 2-4, all) switch in one pattern, in one locked "
                                      "transaction with one read-back; the others are kept.")
    port.add_argument("index", type=_port_index, metavar="N|LIST|all",
                      help="port 1 to 6, a list (1,3,5), a range (2-4), or all")
    actions = port.add_subparsers(dest="action", metavar="ACTION")
    for verb, text in (("on", "supply on"), ("off", "supply off"),
                       ("toggle", "switch over")):
        actions.add_parser(verb, parents=[common], help=text, description="Port " + text + ".")
    cycle = actions.add_parser("cycle", parents=[common], help="off, wait, on",
                               description="Supply off, wait, on again (under the lock); "
                                           "with --repeat N that many rounds, on for "
                                           "--on-time between them. Ctrl-C switches the "
                                           "ports back as they were before the command.")
    cycle.add_argument("--off-time", type=_seconds, default=2.0, metavar="SECONDS",
                       help="how long the port stays off (default 2)")
    cycle.add_argument("--on-time", type=_seconds, default=2.0, metavar="SECONDS",
                       help="how long the port stays on between rounds (default 2)")
    cycle.add_argument("--repeat", type=_count, default=1, metavar="N",
                       help="how many rounds of off, wait, on (default 1)")
    data = actions.add_parser("data", parents=[common], help="switch or show the data lines",
                              description="The ports' data lines, apart from their "
                                          "supply. They stay so until the next switching "
                                          "of any port by a port command (port N "
                                          "on|off|toggle|cycle of a single port, whichever "
                                          "port), a pattern entry other than X, or an "
                                          "external input, which set every port's data "
                                          "lines back to its power state. To switch ports "
                                          "and keep the others' data lines: name several "
                                          "ports ('port 3,5 on') or use a pattern with X "
                                          "entries, e.g. 'pattern X,X,on,X,X,X' (arbitrary "
                                          "switching only).")
    data.add_argument("state", type=_on_off, nargs="?", metavar="on|off")
    name = actions.add_parser("name", parents=[common], help="set or show the port's name",
                              description="Letters, digits, '-', '_', '$', blanks and the "
                                          "pair \\n (backslash, n); any other name is a "
                                          "usage error, refused before anything is sent.")
    name.add_argument("text", nargs="?", metavar="TEXT")
    actions.add_parser("clear", parents=[common], help="clear the overcurrent flag",
                       description="Clears the latched overcurrent flag and re-arms it.")

    pattern = sub.add_parser("pattern", parents=[common], help="set or show all ports at once",
                             description="One entry per port from port 1: on/1, off/0, "
                                         "X (keep), T (toggle); for example 1,0,X,X,T,0. "
                                         "More than six entries, or any other, are a usage "
                                         "error, refused before anything is sent.")
    pattern.add_argument("entries", nargs="?", metavar="P1,...")
    for verb, (attr, text) in SETTING_VERBS.items():
        setting = BY_ATTRIBUTE[attr]
        p = sub.add_parser(verb, parents=[common], help="set or show " + text,
                           description="%s (%s); without a value, the present one." % (
                               setting.__doc__, setting.header))
        p.add_argument("value", type=_keyword_of(setting), nargs="?",
                       metavar="|".join(setting.choices()))
    host = sub.add_parser("host", parents=[common], help="select or show the upstream host")
    host.add_argument("number", type=int, choices=(1, 2), nargs="?", metavar="1|2")
    for name_, text in (("save", "save the settings (*SAV)"),
                        ("recall", "recall the saved settings (*RCL)")):
        p = sub.add_parser(name_, parents=[common], help=text, description=text + ".")
        p.add_argument("slot", type=int, nargs="?", metavar="N")
    sub.add_parser("reset", parents=[common], help="settings to defaults, all ports off (*RST)",
                   description="*RST: the resettable settings to their defaults; names stay.")
    sub.add_parser("restart", parents=[common], help="restart the device and wait for it",
                   description="SYSTem:RESTart, then waits until the device answers again.")
    panel = sub.add_parser("panel", help="serve a live front panel in the browser",
                           description="A page showing the device live, with a click for "
                                       "every setting, at the URL printed, which carries "
                                       "the panel's token; on the loopback unless --address "
                                       "says otherwise.")
    panel.add_argument("--http-port", type=int, default=8027, metavar="N",
                       help="the page's TCP port (default 8027; 0 picks a free one)")
    panel.add_argument("--address", default="127.0.0.1", metavar="A",
                       help="the address to listen on (default 127.0.0.1; 0.0.0.0 or :: for "
                            "every address, which is plain HTTP: a warning says so)")
    tokens = panel.add_mutually_exclusive_group()
    tokens.add_argument("--token", default=None, metavar="TOKEN",
                        help="the token every request must carry, in the URL (?token=) or "
                             "an 'Authorization: Bearer' header (default: a random one)")
    tokens.add_argument("--no-token", action="store_true",
                        help="ask for no token (on the loopback only): any local user "
                             "can then switch the device")
    watch = sub.add_parser("watch", parents=[common], help="print every change as it happens",
                           description="One line per change (port power, data lines, name, "
                                       "overcurrent latch, host, switching settings, a "
                                       "restart with its cause, the device gone and back), "
                                       "with a time stamp and the serial number; --json "
                                       "gives JSON lines. Each read holds the device's lock "
                                       "for that read only and changes nothing on the "
                                       "device. A simulator's board events show at once. "
                                       "Ctrl-C ends it (exit 0).")
    watch.add_argument("--interval", type=_timeout, default=None, metavar="SECONDS",
                       help="seconds between two reads of a device (default %g)" % POLL_S)
    exporter = sub.add_parser("exporter", help="serve Prometheus metrics at /metrics",
                              description="An HTTP endpoint /metrics in the Prometheus text "
                                          "format for the device (with --all or without -d "
                                          "when several are found: every device found, new "
                                          "ones included). Needs python3-prometheus-client.")
    exporter.add_argument("--address", default="127.0.0.1", metavar="A",
                          help="the address to listen on (default 127.0.0.1, no token asked "
                               "for; any other address asks for a token)")
    exporter.add_argument("--port", type=int, default=9872, metavar="P",
                          help="the TCP port (default 9872; 0 picks a free one)")
    exporter.add_argument("--token", default=None, metavar="TOKEN",
                          help="the token every scrape must carry in an 'Authorization: "
                               "Bearer' header (default: none on the loopback, a random "
                               "one, printed, on any other address)")
    scpi = sub.add_parser("scpi", parents=[common], help="send raw SCPI, print the replies",
                          description="Each COMMAND is one program message, sent as it is "
                                      "(raw by design: names and patterns here are not "
                                      "checked as the other commands check them); the error "
                                      "queue is read after each. A SERVice:UNLock lasts for "
                                      "this invocation only: the service commands are locked "
                                      "again before it ends, and the code never shows in "
                                      "what is printed.")
    scpi.add_argument("messages", nargs="+", metavar="COMMAND")
    firmware = sub.add_parser("firmware", parents=[common],
                              help="check a firmware image, or write one to the device",
                              description="Firmware images (tessarin.bin, the raw image): "
                                          "check one, or write one through the chip's DFU "
                                          "bootloader with dfu-util.")
    images = firmware.add_subparsers(dest="action", metavar="ACTION", required=True)
    info = images.add_parser("info", parents=[common], help="check FILE, print its image record",
                             description="Checks that FILE is a TESSARIN image for this board "
                                         "(the raw .bin, its length and CRC-32 as its record "
                                         "says, the device's USB IDs, a sound vector table) "
                                         "and prints its record: version, USB IDs, length, "
                                         "CRC. No device is touched. A file that is not such "
                                         "an image is refused (exit 1) with one line saying "
                                         "what is wrong.")
    info.add_argument("file", metavar="FILE")
    update = images.add_parser(
        "update", parents=[common], help="write FILE to the device (or every one, --all)",
        description="Checks FILE as info does, asks on a terminal (without one --yes is "
                    "needed), reads the device's identity, sends SYSTem:BOOTloader, waits for "
                    "the chip's bootloader (0483:df11) at the device's USB location, writes "
                    "FILE there with dfu-util -p LOCATION (only that chip), and waits for the "
                    "device back at the same location with the same serial number and FILE's "
                    "version. The device's lock is held throughout. The device must have a "
                    "USB location (a simulator's socket or a serial port alone is refused). "
                    "With --all every device found, one at a time, then a table. Exit 0 "
                    "done; 1 refused (the file, the device, the bootloader, dfu-util, or "
                    "another version back); 3 the device did not come back (the message says "
                    "where it is).")
    recover = images.add_parser(
        "recover", parents=[common], help="write FILE to the bootloader at -d usb:PATH",
        description="For a chip waiting in its bootloader (an update cut short, a board "
                    "started with BOOT0 high): writes FILE to the 0483:df11 device at the USB "
                    "location -d usb:PATH names (never one found by search), only when its "
                    "flash is the STM32F446's, then waits for the TESSARIN there and prints "
                    "its serial number and version. Exit status as for update.")
    for writer in (update, recover):
        writer.add_argument("file", metavar="FILE")
        writer.add_argument("--yes", action="store_true",
                          help="write without asking (needed without a terminal)")
        writer.add_argument("--wait", type=_timeout, default=update_mod.WAIT_S, metavar="SECONDS",
                          help="how long to wait for the bootloader, and for the device to "
                               "come back, each (default %g; over USB/IP the import is "
                               "attached again meanwhile)" % update_mod.WAIT_S)
    return parser


class Output:
    """Prints results as text or as one JSON object. A result waits until the command has
    ended well (a restart found at its end makes it untrue); `partial` results (what a
    refused scpi command did before) are printed before the error too, in JSON as fields of
    the one error object (partial_fields())."""

    def __init__(self, as_json: bool) -> None:
        self.as_json = as_json
        self.partial = False
        self._held: List[str] = []
        self._data: Dict[str, Any] = {}

    def emit(self, data: Dict[str, Any], text: str) -> None:
        if self.as_json:
            self._held.append(json.dumps(data, sort_keys=True))
            self._data = data
        elif text:
            self._held.append(text)

    def flush(self, failed: bool = False) -> None:
        held, self._held = self._held, []
        if not failed or (self.partial and not self.as_json):
            for line in held:
                print(line)

    def partial_fields(self) -> Dict[str, Any]:
        """The partial result's fields, for a JSON error object."""
        return dict(self._data) if self.partial and self.as_json else {}


def _port_text(p: PortState) -> str:
    return "port %d: %s, data %s, name %s, overcurrent %s" % (
        p.port, "on" if p.power else "off", "on" if p.data else "off", json.dumps(p.name),
        "yes" if p.overcurrent else "no")


def _port_dict(p: PortState) -> Dict[str, Any]:
    return {"port": p.port, "power": p.power, "data": p.data, "name": p.name,
            "overcurrent": p.overcurrent}


def _list_text(row: Dict[str, Any]) -> str:
    text = "%s  %-7s %s" % (row["serial"], row["way"], row["address"])
    if row["usb_path"]:
        text += "  usb:" + row["usb_path"]
    if row["owner"]:
        text += "  %s of %s" % (row["source"].replace(":", " pid "), row["owner"])
    return text


def cmd_list(args: argparse.Namespace, out: Output) -> None:
    rows = [{"serial": f.serial, "way": w.way, "address": w.address, "source": f.source,
             "usb_path": f.usb_path, "owner": f.owner}
            for f in devices() for w in f.ways]
    out.emit({"devices": rows}, "\n".join(_list_text(r) for r in rows))


def cmd_status(dev: Device, args: argparse.Namespace, out: Output) -> None:
    st = dev.status()
    text = ["%s at %s (%s)" % (st.identity, st.address, st.way)]
    text += [_port_text(p) for p in st.ports]
    text.append("host %d, switching %s, controller %s, input logic %s, input action %s" % (
        st.host, st.switching_behavior, st.switching_controller, st.input_logic,
        st.input_action))
    out.emit(st.as_dict(), "\n".join(text))


def cmd_ports(dev: Device, args: argparse.Namespace, out: Output) -> None:
    """Several ports: one pattern per switching, then one read-back of them all."""
    action, ports = args.action, args.index
    if action == "name":
        raise UsageError("a name is set for one port at a time: port N name TEXT")
    with dev.locked():
        if action in ("on", "off"):
            dev.switch(ports, action == "on")
        elif action == "toggle":
            dev.toggle(ports)
        elif action == "cycle":
            dev.cycle(ports, off_time=args.off_time, on_time=args.on_time, repeat=args.repeat)
        elif action == "data" and args.state is not None:
            for i in ports:
                dev.port(i).data = args.state
        elif action == "clear":
            for i in ports:
                dev.port(i).clear_overcurrent()
        states = [dev.port(i).state() for i in ports]
        wanted = {"on": True, "cycle": True, "off": False}.get(action or "")
        astray = [s.port for s in states if wanted is not None and s.power != wanted]
        if astray:
            not_done(dev, "%s %s %s after switching %s %s" % (
                describe(astray), "read" if len(astray) > 1 else "reads",
                "off" if wanted else "on", describe(ports), "on" if wanted else "off"))
    if action == "data":
        text = "\n".join("port %d data %s" % (s.port, "on" if s.data else "off") for s in states)
    else:
        text = "\n".join(_port_text(s) for s in states)
    out.emit({"serial": dev.serial, "ports": [_port_dict(s) for s in states]}, text)


def not_done(dev: Device, what: str) -> NoReturn:
    """A change the device accepted reads back otherwise (still under the lock): the restart
    sign is read first, and tells a restart (DeviceRestarted) or cannot tell (RestartUnknown);
    otherwise an input or another client changed it (NotDone)."""
    dev.session.check_restart()
    raise NotDone("%s: the device did not restart, so an external input or another client "
                  "changed it meanwhile" % what)


def cmd_setting(dev: Device, args: argparse.Namespace, out: Output) -> None:
    attr = SETTING_VERBS[args.command][0]
    with dev.locked():
        if args.value is not None:
            setattr(dev, attr, args.value)
        value = getattr(dev, attr)
        if args.value is not None and value != args.value:
            not_done(dev, "%s reads %s after %s %s" % (args.command, value,
                                                      BY_ATTRIBUTE[attr].header, args.value))
    out.emit({"serial": dev.serial, attr: value},
             "%s %s" % (args.command, BY_ATTRIBUTE[attr].long_form(value)))


def cmd_port(dev: Device, args: argparse.Namespace, out: Output) -> None:
    action = args.action
    if len(args.index) > 1:
        cmd_ports(dev, args, out)
        return
    port = dev.port(args.index[0])
    with dev.locked():
        if action == "on":
            port.on()
        elif action == "off":
            port.off()
        elif action == "toggle":
            port.toggle()
        elif action == "cycle":
            port.cycle(off_time=args.off_time, on_time=args.on_time, repeat=args.repeat)
        elif action == "data" and args.state is not None:
            port.data = args.state
        elif action == "name" and args.text is not None:
            port.name = args.text
        elif action == "clear":
            port.clear_overcurrent()
        state = port.state()
        wanted = {"on": True, "cycle": True, "off": False}.get(action or "")
        if wanted is not None and state.power != wanted:
            not_done(dev, "port %d reads %s after %s %s" % (
                state.port, "on" if state.power else "off", port.header,
                "ON" if wanted else "OFF"))
    data = dict(_port_dict(state), serial=dev.serial)
    if action == "data":
        out.emit(data, "port %d data %s" % (state.port, "on" if state.data else "off"))
    elif action == "name":
        out.emit(data, state.name)
    else:
        out.emit(data, _port_text(state))


def cmd_pattern(dev: Device, args: argparse.Namespace, out: Output) -> None:
    with dev.locked():
        if args.entries:
            dev.pattern = [e for e in args.entries.split(",")]
        pattern = dev.pattern
    out.emit({"serial": dev.serial, "pattern": pattern},
             ",".join("1" if p else "0" for p in pattern))


def cmd_host(dev: Device, args: argparse.Namespace, out: Output) -> None:
    with dev.locked():
        if args.number is not None:
            dev.host = args.number
        host = dev.host
    out.emit({"serial": dev.serial, "host": host}, "host %d" % host)


def cmd_simple(dev: Device, args: argparse.Namespace, out: Output) -> None:
    if args.command == "save":
        dev.save(args.slot)
    elif args.command == "recall":
        dev.recall(args.slot)
    elif args.command == "reset":
        dev.reset()
    elif args.command == "restart":
        dev.restart()
    out.emit({"serial": dev.serial, "ok": True, "identity": dev.identity}, "")


def cmd_scpi(dev: Device, args: argparse.Namespace, out: Output) -> None:
    results: List[Dict[str, Any]] = []
    out.partial = True
    try:
        with dev.locked():
            for message in args.messages:
                replies = dev.scpi(message)
                results.append({"command": mask_secrets(message), "replies": replies})
                if not out.as_json:
                    for reply in replies:
                        print(reply)
    finally:
        if any(unlocks_service(m) for m in args.messages):
            _lock_service_again(dev)
        if out.as_json:
            # what was done before a refusal is printed too, inside the error's object
            out.emit({"serial": dev.serial, "results": results}, "")


def _lock_service_again(dev: Device) -> None:
    """An unlock lasts for this invocation only: a later command of anyone else must not
    find the service commands open."""
    try:
        dev.lock_service()
    except TessarinError as exc:
        print("%s: warning: service commands not locked again: %s" % (PROG, exc),
              file=sys.stderr)


DEVICE_COMMANDS = {"status": cmd_status, "port": cmd_port, "pattern": cmd_pattern,
                   "host": cmd_host, "save": cmd_simple, "recall": cmd_simple,
                   "reset": cmd_simple, "restart": cmd_simple, "scpi": cmd_scpi}
DEVICE_COMMANDS.update((verb, cmd_setting) for verb in SETTING_VERBS)


def cmd_panel(args: argparse.Namespace) -> None:
    from . import panel  # aiohttp is needed for the panel only
    from .discovery import simulator_info
    if args.no_token and not panel.is_loopback(args.address):
        raise UsageError("--no-token: only on the loopback (%s is not)" % args.address)
    token = None if args.no_token else (args.token or panel.new_token())
    if not 0 <= args.http_port <= 65535:
        raise UsageError("--http-port: 0 to 65535")
    dev = Device(args.device, timeout=args.timeout, wait_lock=min(args.wait_lock, 10.0),
                 reconnect_timeout=panel.RECONNECT_S, connect=False)
    try:
        panel.serve(dev, simulator_info(dev.session.found), args.address, args.http_port, token)
    except OSError as exc:
        raise UsageError("cannot listen on %s port %d: %s%s" % (
            args.address, args.http_port, exc.strerror or exc,
            " (--http-port N picks another port, --http-port 0 a free one)"
            if exc.errno == errno.EADDRINUSE else "")) from exc


def _targets(args: argparse.Namespace, found: Optional[List[Found]] = None) -> List[str]:
    """The devices a watch starts with: -d's, every one found (--all), or the only one;
    `found` is what discovery found, when the caller has it already."""
    if args.device:
        return [args.device]
    if args.all:
        return [f.serial for f in devices() if f.serial]
    from .discovery import resolve
    only = resolve(None, found)[1]
    return [only.serial] if only is not None else []


def cmd_watch(args: argparse.Namespace) -> None:
    """Every device's changes, printed as they come; --all picks up devices found later."""
    import queue
    import threading

    changes: "queue.Queue[Any]" = queue.Queue()
    watched: Dict[str, Any] = {}

    def start(name: str) -> None:
        dev = Device(name, timeout=args.timeout, wait_lock=min(args.wait_lock, 2.0),
                     reconnect_timeout=3.0, connect=False)
        dev.session.budget = args.timeout
        dev.session.report = lambda text: None  # a busy device is seen by the next read
        watched[dev.session.serial or name] = dev

        def run() -> None:
            for change in dev.watch(args.interval):
                changes.put(change)
        threading.Thread(target=run, name="watch-" + name, daemon=True).start()
    for name in _targets(args):
        start(name)
    if not watched:
        raise NoDeviceError("no TESSARIN found (no kernel node, no running simulator)")
    while True:  # until Ctrl-C
        try:
            change = changes.get(timeout=5.0)
        except queue.Empty:
            if args.all:
                for serial in _targets(args):
                    if serial not in watched:
                        start(serial)
            continue
        print(json.dumps(change.as_dict(), sort_keys=True) if getattr(args, "json", False)
              else change.line(),
              flush=True)


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt()


class ImageRefused(TessarinError):
    """A file that is not a TESSARIN image for this board (exit 1)."""


def _checked_image(file: str) -> image.Image:
    return _read_image(file)[1]


def _read_image(file: str) -> Tuple[bytes, image.Image]:
    """The file's bytes and their record, read once; ImageRefused when they are not a
    TESSARIN image for this board."""
    try:
        with open(file, "rb") as fh:
            data = fh.read()
    except OSError as exc:
        raise ImageRefused("%s: %s" % (file, exc.strerror or exc)) from exc
    try:
        return data, image.check(data, usbid.VID, usbid.PID)
    except image.BadImage as exc:
        raise ImageRefused("%s: %s" % (file, exc)) from exc


def cmd_firmware(args: argparse.Namespace, out: Output) -> None:
    record = _checked_image(args.file)
    out.emit(record.as_dict(), record.text())


def _confirm(args: argparse.Namespace, question: str) -> None:
    """The question before writing, on a terminal; --yes answers it."""
    if args.yes:
        return
    print("%s [y/N] " % question, end="", file=sys.stderr, flush=True)
    answer = sys.stdin.readline().strip().lower()
    if answer not in ("y", "yes"):
        raise update_mod.UpdateRefused("not confirmed: nothing written")


def _recover_location(args: argparse.Namespace) -> str:
    from .discovery import USB_PATH_RE, USB_PREFIX
    device = (args.device or "").strip()
    if args.all or not device.lower().startswith(USB_PREFIX) or \
            not USB_PATH_RE.match(device[len(USB_PREFIX):]):
        raise UsageError("firmware recover writes only the chip at a given USB location: "
                         "-d usb:PATH (as sysfs names it, e.g. -d usb:1-1.4)")
    return device[len(USB_PREFIX):]


def _session(device: str, args: argparse.Namespace) -> Session:
    session = Session(device, timeout=args.timeout, wait_lock=args.wait_lock)
    session.report = _report
    return session


def _update_targets(args: argparse.Namespace) -> List[Tuple[Optional[Session], update_mod.Outcome]]:
    """The devices to update, each with its row; a device --all finds without a USB location
    is left out with a note."""
    if not args.all:
        session = _session(args.device, args)
        found = session.found
        if found is None or not found.usb_path:
            raise update_mod.UpdateRefused(
                "%s is reached at %s (%s), which has no USB location: the update needs the USB "
                "way in (the device's own USB port, or its USB/IP import)" % (
                    session.serial or "the device", session.address, session.way.way))
        return [(session, update_mod.Outcome(found.serial, found.usb_path))]
    targets: List[Tuple[Optional[Session], update_mod.Outcome]] = []
    for found in devices():
        if not found.usb_path:
            _report("%s: left out: no USB location (%s); the update needs the USB way in" % (
                found.serial, found.describe()))
            targets.append((None, update_mod.Outcome(
                found.serial, "", result="no USB location: needs the USB way in", status=1)))
            continue
        outcome = update_mod.Outcome(found.serial, found.usb_path)
        try:
            targets.append((_session("usb:" + found.usb_path, args), outcome))
        except TessarinError as exc:
            _failed(outcome, exc)
            targets.append((None, outcome))
    if not targets:
        raise NoDeviceError("no TESSARIN with a USB location found")
    return targets


def _failed(outcome: update_mod.Outcome, exc: TessarinError) -> None:
    outcome.status, outcome.result = update_mod.status_of(exc)
    _report("%s: %s" % (outcome.serial or "usb:" + outcome.location, exc))


def _table(record: image.Image, outcomes: List[update_mod.Outcome]) -> str:
    rows = [("SERIAL", "LOCATION", "OLD", "NEW", "RESULT")] + [
        (o.serial, "usb:" + o.location if o.location else "-", o.old or "-", o.new or "-",
         o.result) for o in outcomes]
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[4]
                     for r in rows)


def cmd_update(args: argparse.Namespace, out: Output) -> int:
    """firmware update and firmware recover; the exit status."""
    location = _recover_location(args) if args.action == "recover" else None
    if not args.yes and not sys.stdin.isatty():
        raise UsageError("firmware %s writes the device's flash: without a terminal to ask "
                         "on, --yes is required" % args.action)
    data, record = _read_image(args.file)  # before any device is touched
    updater = update_mod.Updater(record, args.file, wait=args.wait, wait_lock=args.wait_lock)
    updater.dfu.check()
    update_mod.check_permission()
    updater.file = update_mod.private_copy(data)  # what dfu-util reads is what was checked
    terminate = signal.signal(signal.SIGTERM, _interrupt)  # so that dfu-util is stopped too
    try:
        return _write_all(args, out, updater, record, location)
    finally:
        signal.signal(signal.SIGTERM, terminate)
        try:
            os.unlink(updater.file)
        except OSError:
            pass  # the runtime folder emptied meanwhile: nothing left to remove


def _write_all(args: argparse.Namespace, out: Output, updater: update_mod.Updater,
               record: image.Image, location: Optional[str]) -> int:
    if location is not None:
        _confirm(args, "Write firmware %s (%s) to the chip at usb:%s?" % (
            record.version_text, args.file, location))
        outcome = update_mod.Outcome("", location)
        updater.recover(location, outcome, lambda device: _session(device, args))
        out.emit({"image": record.as_dict(), "devices": [outcome.as_dict()]},
                 "%s at usb:%s: firmware %s" % (outcome.serial, location, outcome.new))
        return EXIT_OK
    targets = _update_targets(args)
    _confirm(args, "Write firmware %s (%s) to %s?" % (record.version_text, args.file, ", ".join(
        "%s at usb:%s" % (o.serial, o.location) for _, o in targets if o.location)))
    if not args.all:
        session, outcome = targets[0]
        assert session is not None
        updater.update(session, outcome)  # a failure is the command's: fail() reports it
        out.emit({"image": record.as_dict(), "devices": [outcome.as_dict()]},
                 "%s at usb:%s: firmware %s -> %s" % (outcome.serial, outcome.location,
                                                      outcome.old, outcome.new))
        return EXIT_OK
    for session, outcome in targets:
        if session is None:
            continue
        try:
            updater.update(session, outcome)
        except TessarinError as exc:  # stops this device only
            _failed(outcome, exc)
    outcomes = [o for _, o in targets]
    out.emit({"image": record.as_dict(), "devices": [o.as_dict() for o in outcomes]},
             _table(record, outcomes))
    out.flush()
    return max(o.status for o in outcomes)


def cmd_exporter(args: argparse.Namespace) -> None:
    try:
        from . import exporter
    except ImportError as exc:
        raise TessarinError("the exporter needs python3-prometheus-client (%s)" % exc) from exc
    from . import tokens
    if not 0 <= args.port <= 65535:
        raise UsageError("--port: 0 to 65535")
    token = args.token
    if token == "":
        raise UsageError("--token: an empty token would let every scrape through")
    if token is None and not tokens.is_loopback(args.address):
        token = tokens.new_token()
        print("%s: scrapes must carry 'Authorization: Bearer %s' (Prometheus: "
              "authorization: {credentials: ...})" % (PROG, token), file=sys.stderr)
    if not tokens.is_loopback(args.address):
        print("%s: warning: the metrics are plain HTTP on %s" % (PROG, args.address),
              file=sys.stderr)
    found = None if args.all or args.device else devices()
    every = args.all or found is not None and len(found) > 1
    targets = [] if every else _targets(args, found)
    fleet = exporter.Fleet(targets[0] if targets else None)
    signal.signal(signal.SIGTERM, _interrupt)  # a service manager's stop ends it as Ctrl-C does
    try:
        exporter.serve(fleet, args.address, args.port, token)
    except OSError as exc:
        raise UsageError("cannot listen on %s port %d: %s" % (
            args.address, args.port, exc.strerror or exc)) from exc


def fail(out: Output, status: int, kind: str, message: str,
         extra: Optional[Dict[str, Any]] = None) -> int:
    out.flush(failed=True)
    print("%s: %s" % (PROG, message), file=sys.stderr)
    if out.as_json:
        error: Dict[str, Any] = dict(out.partial_fields(), kind=kind, message=message)
        error.update(extra or {})
        print(json.dumps({"error": error}, sort_keys=True))
    return status


def main(argv: Optional[List[str]] = None) -> int:
    try:
        return _main(argv)
    except BrokenPipeError:
        # The reader went away (`tessarinctl status | head`): end as a shell pipeline would,
        # without a traceback and without a second error on flushing the closed stream.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE


def _report(text: str) -> None:
    print("%s: %s" % (PROG, text), file=sys.stderr)


def _main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except ParseError as exc:
        exc.parser.print_usage(sys.stderr)
        print("%s: error: %s" % (exc.parser.prog, exc), file=sys.stderr)
        if _wants_json(argv):
            print(json.dumps({"error": {"kind": "usage", "message": str(exc)}}, sort_keys=True))
        return EXIT_USAGE
    out = Output(getattr(args, "json", False))
    try:
        if args.command == "list":
            cmd_list(args, out)
            out.flush()
            return EXIT_OK
        if args.all and args.device:
            raise UsageError("-d and --all: one or the other")
        if args.all and args.command not in ("watch", "exporter") and \
                (args.command, getattr(args, "action", None)) != ("firmware", "update"):
            raise UsageError("--all: for watch, exporter and firmware update only")
        if args.command == "panel":
            cmd_panel(args)
            return EXIT_OK
        if args.command == "firmware" and args.action == "info":  # a file, no device
            cmd_firmware(args, out)
            out.flush()
            return EXIT_OK
        if args.command == "firmware":
            status = cmd_update(args, out)
            out.flush()
            return status
        if args.command in ("watch", "exporter"):
            try:
                (cmd_watch if args.command == "watch" else cmd_exporter)(args)
            except KeyboardInterrupt:
                pass  # Ctrl-C is how both end: exit 0
            return EXIT_OK
        dev = Device(args.device, timeout=args.timeout, wait_lock=args.wait_lock,
                     connect=False)
        dev.session.budget = args.timeout  # the whole command's waiting for the device
        dev.session.report = _report
        try:
            with dev.locked():  # one hold of the lock from the first query to the last
                DEVICE_COMMANDS[args.command](dev, args, out)
        finally:
            dev.close()
        out.flush()
        return EXIT_OK
    except DeviceError as exc:
        return fail(out, EXIT_REFUSED, "refused", str(exc), {
            "number": exc.number, "text": exc.text, "command": exc.command,
            "errors": [{"number": n, "text": t} for n, t in exc.errors]})
    except (UsageError, BadArgument) as exc:
        parser.print_usage(sys.stderr)
        return fail(out, EXIT_USAGE, "usage", str(exc))
    except UnsafeFileError as exc:
        return fail(out, EXIT_NO_DEVICE, "unsafe", str(exc))
    except SeveralDevicesError as exc:
        return fail(out, EXIT_NO_DEVICE, "several", str(exc), {"devices": [
            {"serial": f.serial, "ways": [{"way": w.way, "address": w.address} for w in f.ways]}
            for f in exc.candidates]})
    except NoDeviceError as exc:
        return fail(out, EXIT_NO_DEVICE, "no-device", str(exc))
    except DeviceRestarted as exc:
        return fail(out, EXIT_NO_DEVICE, "restarted", str(exc))
    except NotDone as exc:
        return fail(out, EXIT_NO_DEVICE, "not-done", str(exc))
    except UnreachableError as exc:
        return fail(out, EXIT_NO_DEVICE, "unreachable", str(exc))
    except LockTimeout as exc:
        return fail(out, EXIT_NO_DEVICE, "locked", str(exc))
    except ImageRefused as exc:
        return fail(out, EXIT_REFUSED, "bad-image", str(exc))
    except update_mod.UpdateRefused as exc:
        return fail(out, EXIT_REFUSED, "update-refused", str(exc))
    except update_mod.NotBack as exc:
        return fail(out, EXIT_NO_DEVICE, "not-back", str(exc))
    except TessarinError as exc:
        return fail(out, EXIT_NO_DEVICE, "error", str(exc))
    except (CycleInterrupted, update_mod.Interrupted) as exc:
        return fail(out, 130, "interrupted", str(exc))
    except BrokenPipeError:
        raise  # the reader went away: main() ends as a pipeline would
    except OSError as exc:  # the runtime folder or a lock file, not the device: no traceback
        return fail(out, EXIT_NO_DEVICE, "error", str(exc))
    except KeyboardInterrupt:
        return fail(out, 130, "interrupted", "interrupted")


if __name__ == "__main__":
    sys.exit(main())
