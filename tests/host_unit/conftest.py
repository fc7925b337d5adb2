"""The host package's units, without a simulator: the package from the tree, a private
runtime folder per module (hostsupport.runtime), and the build's USB identity."""
from hostsupport import monkeypatch_module, runtime  # noqa: F401 (fixtures)


def pytest_addoption(parser):
    parser.addoption("--usb-vid", default="0x1209", help="the build's USB vendor id")
    parser.addoption("--usb-pid", default="0x0001", help="the build's USB product id")
