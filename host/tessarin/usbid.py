"""How the device identifies itself on USB. 1209:0001 is pid.codes' shared test ID, so the
manufacturer and product strings are matched too. A test compares these with the build
settings (TESSARIN_USB_VID/PID) and the firmware's string descriptors."""

VID = 0x1209
PID = 0x0001
MANUFACTURER = "Quillmark"
PRODUCT = "TESSARIN"
