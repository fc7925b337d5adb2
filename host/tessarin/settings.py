"""The device's switching settings as attributes of a Device: each a keyword setting of the
device, accepted in the spellings people use and sent only as the device's own keyword."""
from typing import Any, Dict, Optional, Tuple


class KeywordSetting:
    """A setting that takes one keyword of a fixed table. Reading gives the device's short
    form (`ARB`); setting takes any listed spelling, case aside (`exclusive`, `EXCL`), and
    raises ValueError for anything else before sending."""

    def __init__(self, header: str, words: Dict[str, Tuple[str, ...]], doc: str) -> None:
        self.header = header
        self.words = words  # short form -> every spelling accepted for it
        self.__doc__ = doc

    def keyword(self, value: Any) -> str:
        text = str(value).strip().lower()
        for short, spellings in self.words.items():
            if text == short.lower() or text in spellings:
                return short
        raise ValueError("%s: expected one of %s, not %r" % (
            self.header, ", ".join(self.choices()), value))

    def choices(self) -> Tuple[str, ...]:
        """The long spellings, for help texts: arbitrary, exclusive."""
        return tuple(spellings[0] for spellings in self.words.values())

    def long_form(self, short: str) -> str:
        return self.words.get(short.upper(), (short.lower(),))[0]

    def __get__(self, dev: Optional[Any], owner: type) -> Any:
        if dev is None:
            return self
        return dev.session.query(self.header + "?").strip().upper()

    def __set__(self, dev: Any, value: Any) -> None:
        dev.session.setting("%s %s" % (self.header, self.keyword(value)))


SWITCHING_BEHAVIOR = KeywordSetting(
    "SWIT:BEH", {"ARB": ("arbitrary", "arb"), "EXCL": ("exclusive", "excl")},
    "Switching behaviour: ARB (any ports on) or EXCL (at most one port on). Stored only: "
    "it rules the next switching.")
SWITCHING_CONTROLLER = KeywordSetting(
    "SWIT:CONT", {"CMD": ("command", "cmd"), "EXT": ("external", "ext")},
    "Who switches the ports: CMD (commands only) or EXT (the external input pins too).")
INPUT_LOGIC = KeywordSetting(
    "SWIT:EXT:LOG", {"LOW": ("low",), "HIGH": ("high",)},
    "The level at which an external input is active: LOW or HIGH.")
INPUT_ACTION = KeywordSetting(
    "SWIT:EXT:ACT", {"SET": ("set",), "TOGG": ("toggle", "togg")},
    "What an active external input does: SET (the port follows the input) or TOGG (the port "
    "switches over on each change to the active level).")

#: The settings by the Device attribute (and JSON field) that carries them.
BY_ATTRIBUTE = {"switching_behavior": SWITCHING_BEHAVIOR,
                "switching_controller": SWITCHING_CONTROLLER,
                "input_logic": INPUT_LOGIC, "input_action": INPUT_ACTION}
