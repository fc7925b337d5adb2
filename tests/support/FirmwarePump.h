// The test thread as the firmware's thread while a host end of the simulated USB bus works on
// threads of its own: the firmware side is turned (its interrupts delivered, its loop run) until
// a condition holds, and a synchronous host call runs on a helper thread meanwhile.
// Header-only and free of GoogleTest, so the fuzz targets use it as well as the unit tests.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "board/SimBoard.h"

namespace devicetest {

// One turn of the firmware side when no main loop runs: its pending interrupts.
inline void deliverInterrupts() { sim::board().deliverInterrupts(); }

struct FirmwareSide {
    void (*turn)() = &deliverInterrupts;
    // Real time, since the host end has its own thread; far beyond any transfer's own time-out.
    std::chrono::milliseconds guard = std::chrono::seconds(10);
    // Called when `onHost` gives up waiting (instead of joining a host call that may hang).
    void (*giveUp)() = nullptr;
};

// Turns the firmware side until `done` holds; false when the guard passed first.
template <class Done>
bool pumpUntil(Done done, FirmwareSide const& side = {}) {
    auto const deadline = std::chrono::steady_clock::now() + side.guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        side.turn();
        std::this_thread::yield();
    }
    return true;
}

// A synchronous host operation on a helper thread while this thread turns the firmware side.
template <class F>
std::invoke_result_t<F> onHost(F f, FirmwareSide const& side = {}) {
    std::optional<std::invoke_result_t<F>> result;
    std::atomic<bool> finished{false};
    std::thread t([&] {
        result.emplace(f());
        finished.store(true);
    });
    if (!pumpUntil([&] { return finished.load(); }, side) && side.giveUp != nullptr) side.giveUp();
    t.join();
    return std::move(*result);
}

}  // namespace devicetest
