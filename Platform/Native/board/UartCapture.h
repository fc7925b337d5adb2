// The board's trace UART as the supervisor receives it: the firmware writes to a pipe (or to
// the supervisor's stderr, or to a file); what comes through the pipe is kept for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace sim {

enum class UartSink : uint8_t {
    Capture,  // kept by the supervisor: uart(), waitForUart()
    Stderr,   // the child writes to the supervisor's stderr
    File,     // appended to uartFile
};

class UartCapture {
public:
    // Aborts when the pipe or the file cannot be had, as a board without a UART is no board.
    UartCapture(UartSink sink, const std::string& file);
    ~UartCapture();
    UartCapture(const UartCapture&) = delete;
    UartCapture& operator=(const UartCapture&) = delete;

    // Where a firmware child writes its UART.
    int childFd() const;
    // Readable when the firmware wrote to the pipe.
    int readFd() const { return m_read; }

    // Takes in what the pipe holds; true when something came.
    bool drain();
    // What was kept so far (drain() first for what the pipe holds).
    std::string text();
    std::string take();
    void clear();

private:
    static constexpr size_t kLimit = 16u << 20;

    UartSink m_sink;
    int m_read = -1;
    int m_write = -1;
    int m_fileFd = -1;
    std::mutex m_readMutex;  // one reader at a time, so that pieces keep their order
    std::mutex m_textMutex;
    std::string m_text;
};

}  // namespace sim
