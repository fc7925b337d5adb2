/*
 * Builds each line completely, then writes it under one lock, so lines from different threads do
 * not mix.
 */
#include "io/Log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace simlog {

namespace {
std::mutex g_mutex;
std::atomic<bool> g_bEnabled{true};
}  // namespace

void setEnabled(bool on) { g_bEnabled = on; }

void line(const std::string& text) {
    if (!g_bEnabled) return;
    std::string const out = "tessarin-sim: " + text + "\n";
    std::lock_guard lock(g_mutex);
    size_t done = 0;
    // write() may take only part of the line; an error drops the rest.
    while (done < out.size()) {
        ssize_t const n = ::write(2, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace simlog
