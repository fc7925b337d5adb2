"""The live web front panel: `tessarinctl panel` serves a picture of the device, fed by the
device model and, for a simulator, by its board-control events and trace log."""
from .device_feed import RECONNECT_S
from .guard import is_loopback, new_token
from .server import make_app, serve

__all__ = ["RECONNECT_S", "is_loopback", "make_app", "new_token", "serve"]
