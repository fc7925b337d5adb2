"""tessarinctl: one shell command for a TESSARIN, however it is reached.

Exit status: 0 done; 1 the device refused a command; 2 usage; 3 no such device, several
without -d, unreachable, restarted during the command, or locked by another process."""
import argparse
import json
import os
import signal
import sys
from typing import Any, Dict, List, NoReturn, Optional

from . import __version__
from .device import NUM_PORTS, Device, PortState
from .discovery import UsageError, devices
from .errors import (DeviceError, DeviceRestarted, LockTimeout, NoDeviceError,
                     SeveralDevicesError, TessarinError, UnreachableError)

EXIT_OK, EXIT_REFUSED, EXIT_USAGE, EXIT_NO_DEVICE = 0, 1, 2, 3
PROG = "tessarinctl"


def _on_off(text: str) -> bool:
    word = text.lower()
    if word in ("on", "1"):
        return True
    if word in ("off", "0"):
        return False
    raise argparse.ArgumentTypeError("expected on or off, not %r" % text)


def _port_index(text: str) -> str:
    if text.lower() == "all":
        return "all"
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a port number or all, not %r" % text)
    if not 1 <= number <= NUM_PORTS:
        raise argparse.ArgumentTypeError("ports are 1 to %d, not %s" % (NUM_PORTS, text))
    return text


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected seconds, not %r" % text)
    if value < 0:
        raise argparse.ArgumentTypeError("seconds cannot be negative")
    return value


class ParseError(Exception):
    """A usage error found by argparse, with the (sub)parser that found it."""

    def __init__(self, parser: argparse.ArgumentParser, message: str) -> None:
        super().__init__(message)
        self.parser = parser


class Parser(argparse.ArgumentParser):
    """argparse's parser, whose usage errors are raised instead of ending the program, so that
    they are reported like every other failure (in JSON too)."""

    def error(self, message: str) -> "NoReturn":  # type: ignore[override]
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
               "/dev/ttyACMn, any serial port) or HOST:PORT (a simulator's SCPI socket). "
               "Exit status: 0 done, 1 refused by the device, 2 usage, 3 no such device, "
               "several without -d, unreachable, restarted, or locked.")
    parser.add_argument("-d", "--device", default=os.environ.get("TESSARIN_DEVICE") or None,
                        help="the device (default: $TESSARIN_DEVICE, else the only one)")
    parser.add_argument("--wait-lock", type=_seconds, default=30.0, metavar="SECONDS",
                        help="how long to wait for another process using the device "
                             "(default 30)")
    parser.add_argument("--timeout", type=_seconds, default=5.0, metavar="SECONDS",
                        help="how long the command may wait for the device in all: "
                             "connecting, a busy device, replies (default 5; the lock's "
                             "wait, a cycle's off time and a restart's return come on top)")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    sub.add_parser("list", parents=[common], help="list every reachable device",
                   description="Every reachable device: serial number, way and address.")
    sub.add_parser("status", parents=[common], help="show identity, ports, host, switching",
                   description="Identity; per port power, data lines, name, overcurrent "
                               "flag; selected host; switching behaviour and controller.")

    port = sub.add_parser("port", parents=[common], help="switch or show a port",
                          description="Without an action: the port's state.")
    port.add_argument("index", type=_port_index, metavar="N|all",
                      help="port 1 to %d, or all" % NUM_PORTS)
    actions = port.add_subparsers(dest="action", metavar="ACTION")
    for name, text in (("on", "supply on"), ("off", "supply off"),
                       ("toggle", "switch over")):
        actions.add_parser(name, parents=[common], help=text, description="Port " + text + ".")
    cycle = actions.add_parser("cycle", parents=[common], help="off, wait, on",
                               description="Supply off, wait, on again (under the lock).")
    cycle.add_argument("--off-time", type=_seconds, default=2.0, metavar="SECONDS",
                       help="how long the port stays off (default 2)")
    data = actions.add_parser("data", parents=[common], help="switch or show the data lines",
                              description="The port's data lines, apart from its supply.")
    data.add_argument("state", type=_on_off, nargs="?", metavar="on|off")
    name = actions.add_parser("name", parents=[common], help="set or show the port's name",
                              description="Letters, digits, '-', '_', '$' and blanks.")
    name.add_argument("text", nargs="?", metavar="TEXT")
    actions.add_parser("clear", parents=[common], help="clear the overcurrent flag",
                       description="Clears the latched overcurrent flag and re-arms it.")

    pattern = sub.add_parser("pattern", parents=[common], help="set or show all ports at once",
                             description="One entry per port from port 1: on/1, off/0, "
                                         "X (keep), T (toggle); for example 1,0,X,X,T,0.")
    pattern.add_argument("entries", nargs="?", metavar="P1,...")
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
                                       "every setting; on the loopback unless --address "
                                       "says otherwise, which then needs a token in the URL.")
    panel.add_argument("--http-port", type=int, default=8027, metavar="N",
                       help="the page's TCP port (default 8027; 0 picks a free one)")
    panel.add_argument("--address", default="127.0.0.1", metavar="A",
                       help="the address to listen on (default 127.0.0.1)")
    panel.add_argument("--token", default=None, metavar="TOKEN",
                       help="the token the URL must carry (default: none on the loopback, "
                            "a random one on any other address)")
    scpi = sub.add_parser("scpi", parents=[common], help="send raw SCPI, print the replies",
                          description="Each COMMAND is one program message; the error queue "
                                      "is read after each.")
    scpi.add_argument("messages", nargs="+", metavar="COMMAND")
    return parser


class Output:
    """Prints results as text or as one JSON object. A result waits until the command has
    ended well (a restart found at its end makes it untrue); `partial` results (what a
    refused scpi command did before) are printed before the error too."""

    def __init__(self, as_json: bool) -> None:
        self.as_json = as_json
        self.partial = False
        self._held: List[str] = []

    def emit(self, data: Dict[str, Any], text: str) -> None:
        if self.as_json:
            self._held.append(json.dumps(data, sort_keys=True))
        elif text:
            self._held.append(text)

    def flush(self, failed: bool = False) -> None:
        held, self._held = self._held, []
        if not failed or self.partial:
            for line in held:
                print(line)


def _port_text(p: PortState) -> str:
    return "port %d: %s, data %s, name %s, overcurrent %s" % (
        p.port, "on" if p.power else "off", "on" if p.data else "off", json.dumps(p.name),
        "yes" if p.overcurrent else "no")


def _port_dict(p: PortState) -> Dict[str, Any]:
    return {"port": p.port, "power": p.power, "data": p.data, "name": p.name,
            "overcurrent": p.overcurrent}


def cmd_list(args: argparse.Namespace, out: Output) -> None:
    rows = [{"serial": f.serial, "way": w.way, "address": w.address, "source": f.source}
            for f in devices() for w in f.ways]
    out.emit({"devices": rows},
             "\n".join("%s  %-7s %s" % (r["serial"], r["way"], r["address"]) for r in rows))


def cmd_status(dev: Device, args: argparse.Namespace, out: Output) -> None:
    st = dev.status()
    text = ["%s at %s (%s)" % (st.identity, st.address, st.way)]
    text += [_port_text(p) for p in st.ports]
    text.append("host %d, switching %s, controller %s" % (
        st.host, st.switching_behavior, st.switching_controller))
    out.emit(st.as_dict(), "\n".join(text))


def cmd_port(dev: Device, args: argparse.Namespace, out: Output) -> None:
    action = args.action
    if args.index == "all":
        if action not in (None, "on", "off", "toggle"):
            raise UsageError("port all takes on, off or toggle")
        with dev.locked():
            if action:
                dev.pattern = [{"on": "1", "off": "0", "toggle": "T"}[action]] * len(dev.ports)
            states = [p.state() for p in dev.ports]
        out.emit({"serial": dev.serial, "ports": [_port_dict(s) for s in states]},
                 "\n".join(_port_text(s) for s in states))
        return
    port = dev.port(int(args.index))
    with dev.locked():
        if action == "on":
            port.on()
        elif action == "off":
            port.off()
        elif action == "toggle":
            port.toggle()
        elif action == "cycle":
            port.cycle(off_time=args.off_time)
        elif action == "data" and args.state is not None:
            port.data = args.state
        elif action == "name" and args.text is not None:
            port.name = args.text
        elif action == "clear":
            port.clear_overcurrent()
        state = port.state()
    wanted = {"on": True, "cycle": True, "off": False}.get(action or "")
    if wanted is not None and state.power != wanted:
        # accepted, yet not so: the device restarted meanwhile (its sign tells), or an input
        # switched the port
        dev.session.check_restart()
        raise DeviceRestarted(
            "port %d reads %s after %s %s: the device did not restart, so an external "
            "input or another client switched the port" % (state.port, "on" if state.power else "off",
                                                  port.header, "ON" if wanted else "OFF"))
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
                results.append({"command": message, "replies": replies})
                if not out.as_json:
                    for reply in replies:
                        print(reply)
    finally:
        if out.as_json:
            # what was done before a refusal is printed too; the error follows on its own
            out.emit({"serial": dev.serial, "results": results}, "")


DEVICE_COMMANDS = {"status": cmd_status, "port": cmd_port, "pattern": cmd_pattern,
                   "host": cmd_host, "save": cmd_simple, "recall": cmd_simple,
                   "reset": cmd_simple, "restart": cmd_simple, "scpi": cmd_scpi}


def cmd_panel(args: argparse.Namespace) -> None:
    from . import panel  # aiohttp is needed for the panel only
    from .discovery import simulator_info
    token = args.token
    if token is None and not panel.is_loopback(args.address):
        token = panel.new_token()
    if not 0 <= args.http_port <= 65535:
        raise UsageError("--http-port: 0 to 65535")
    dev = Device(args.device, timeout=args.timeout, wait_lock=min(args.wait_lock, 10.0),
                 connect=False)
    try:
        panel.serve(dev, simulator_info(dev.session.found), args.address, args.http_port, token)
    except OSError as exc:
        raise UsageError("cannot listen on %s port %d: %s" % (
            args.address, args.http_port, exc.strerror or exc)) from exc


def fail(out: Output, status: int, kind: str, message: str,
         extra: Optional[Dict[str, Any]] = None) -> int:
    out.flush(failed=True)
    print("%s: %s" % (PROG, message), file=sys.stderr)
    if out.as_json:
        error: Dict[str, Any] = {"kind": kind, "message": message}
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
        if args.command == "panel":
            cmd_panel(args)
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
    except UsageError as exc:
        parser.print_usage(sys.stderr)
        return fail(out, EXIT_USAGE, "usage", str(exc))
    except SeveralDevicesError as exc:
        return fail(out, EXIT_NO_DEVICE, "several", str(exc), {"devices": [
            {"serial": f.serial, "ways": [{"way": w.way, "address": w.address} for w in f.ways]}
            for f in exc.candidates]})
    except NoDeviceError as exc:
        return fail(out, EXIT_NO_DEVICE, "no-device", str(exc))
    except DeviceRestarted as exc:
        return fail(out, EXIT_NO_DEVICE, "restarted", str(exc))
    except UnreachableError as exc:
        return fail(out, EXIT_NO_DEVICE, "unreachable", str(exc))
    except LockTimeout as exc:
        return fail(out, EXIT_NO_DEVICE, "locked", str(exc))
    except TessarinError as exc:
        return fail(out, EXIT_NO_DEVICE, "error", str(exc))
    except BrokenPipeError:
        raise  # the reader went away: main() ends as a pipeline would
    except OSError as exc:  # the runtime folder or a lock file, not the device: no traceback
        return fail(out, EXIT_NO_DEVICE, "error", str(exc))
    except KeyboardInterrupt:
        return fail(out, 130, "interrupted", "interrupted")


if __name__ == "__main__":
    sys.exit(main())
