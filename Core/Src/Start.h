// Boot sequence and main loop of the device. Never returns.
#pragma once

[[noreturn]] void Start();
