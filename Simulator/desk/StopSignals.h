// Ctrl-C, SIGTERM and SIGHUP, taken by the main thread alone: made before any thread or firmware
// child starts, so every one of them inherits the mask (the supervisor ends its children itself).
#pragma once

class StopSignals {
public:
    StopSignals();  // blocks the stop signals and ignores SIGPIPE
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits for a stop signal or for `wakeFd` to become readable; true for a stop signal.
    bool wait(int wakeFd);

private:
    int m_fd = -1;
};
