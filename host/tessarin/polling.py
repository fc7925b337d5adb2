"""How often a long-lived reader (the web panel; an exporter) reads a device: one setting, so
that every such reader loads the device and its trace alike."""

#: Seconds between two reads of a device's state when nothing says it changed. One read is
#: one locked transaction: *IDN? on opening and `Device.status()`'s four queries, so five
#: lines a read in the device's trace.
POLL_S = 1.0

#: With a simulator's board feed, whose events (a port switched, a host, a reset, USB) make the
#: reader read the device at once, the device is read this often besides: what no board event
#: tells (a name, the overcurrent latch, the switching settings) shows within this time.
BOARD_FED_POLL_S = 5.0
