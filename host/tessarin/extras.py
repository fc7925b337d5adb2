"""tessarin-install-extras: puts the man page, the shell completions and the udev rule, which
the package carries as package data, where man, the shells and udev look under an install
prefix (the venv's by default)."""
import argparse
import os
import shutil
import sys
from typing import List, Optional

#: (file in the package's data, folder under the prefix)
PLACES = [
    ("man/tessarinctl.1", "share/man/man1"),
    ("completion/tessarinctl", "share/bash-completion/completions"),
    ("completion/_tessarinctl", "share/zsh/vendor-completions"),
    ("completion/tessarinctl.fish", "share/fish/vendor_completions.d"),
    ("udev/70-tessarin.rules", "lib/udev/rules.d"),
]


def source_dir() -> str:
    """Where the files are: the installed package's data, or host/ of the source tree."""
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.join(here, "data")
    return installed if os.path.isdir(installed) else os.path.dirname(here)


def install(prefix: str) -> List[str]:
    """Copies every file to its folder under `prefix`; the paths written."""
    written = []
    for name, folder in PLACES:
        target = os.path.join(prefix, folder)
        os.makedirs(target, exist_ok=True)
        written.append(shutil.copy2(os.path.join(source_dir(), name), target))
    return written


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="tessarin-install-extras", description="Install tessarinctl's man page, its bash, "
        "zsh and fish completions and the udev rule under PREFIX.")
    parser.add_argument("prefix", nargs="?", default=sys.prefix,
                        help="the install prefix (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        for path in install(args.prefix):
            print(path)
    except OSError as exc:
        print("tessarin-install-extras: %s" % exc, file=sys.stderr)
        return 1
    return 0
