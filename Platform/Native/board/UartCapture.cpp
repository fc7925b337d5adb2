/*
 * Hands out a descriptor for UART output and gathers what arrives through a pipe. drain() moves
 * the pipe's bytes into m_text, which text(), take() and clear() reach under the same mutex. The
 * other two sinks bypass the pipe.
 */
#include "board/UartCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

UartCapture::UartCapture(UartSink sink, const std::string& file) : m_sink(sink) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    m_read = pipeFds[0];
    m_write = pipeFds[1];
    // The write end stays open here, so an emptied pipe gives no end of file: a blocking read
    // would hang drain().
    fcntl(m_read, F_SETFL, O_NONBLOCK);
    if (m_sink == UartSink::File) {
        m_fileFd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_fileFd < 0) {
            std::perror("Supervisor: UART file");
            std::abort();
        }
    }
}

UartCapture::~UartCapture() {
    for (int fd : {m_read, m_write, m_fileFd}) {
        if (fd >= 0) close(fd);
    }
}

int UartCapture::childFd() const {
    if (m_sink == UartSink::Stderr) return 2;
    if (m_sink == UartSink::File) return m_fileFd;
    return m_write;
}

bool UartCapture::drain() {
    std::lock_guard<std::mutex> reading(m_readMutex);
    bool came = false;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(m_read, buffer, sizeof buffer);
        if (n <= 0) return came;
        std::lock_guard<std::mutex> lock(m_textMutex);
        m_text.append(buffer, static_cast<size_t>(n));
        // Keeps the newest 8 MiB: at 16 MiB + 100 bytes, the oldest 8 MiB + 100 go.
        if (m_text.size() > kLimit) m_text.erase(0, m_text.size() - kLimit / 2);
        came = true;
    }
}

std::string UartCapture::text() {
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_text;
}

std::string UartCapture::take() {
    std::lock_guard<std::mutex> lock(m_textMutex);
    std::string out;
    // Under one lock, so no piece appended by drain() falls between reading and emptying.
    out.swap(m_text);
    return out;
}

void UartCapture::clear() {
    std::lock_guard<std::mutex> lock(m_textMutex);
    m_text.clear();
}

}  // namespace sim
