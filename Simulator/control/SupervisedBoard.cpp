/*
 * Carries the control commands to the simulated board and reports the board's own changes as
 * events. The setters pass through to the supervisor or its board, while show() and led() gather
 * the present state into JSON. BoardEvents has a thread that sleeps on the supervisor's change
 * mark, lets the board settle, compares it with what was reported last and hands the differences
 * to the sink. usbChanged() and stop() reach that thread through fields under m_mutex, followed by
 * signalChange() to wake it.
 */
#include "control/SupervisedBoard.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

using json = nlohmann::ordered_json;

void SupervisedBoard::plugHost(int host, bool present) { m_supervisor.board().plugHost(host, present); }

void SupervisedBoard::setOvercurrent(int port, bool active) {
    m_supervisor.board().setOvercurrent(port, active);
}

void SupervisedBoard::setInput(const std::string& input, bool high) {
    sim::SimBoard& b = m_supervisor.board();
    // Other text must be a number, or std::stoi throws; BoardControl::execute() lets "1" to "6"
    // through.
    if (input == "host2") b.drive(BoardPins::ExternalHost2, high);
    else if (input == "toggle") b.drive(BoardPins::HostToggle, high);
    else b.setExternalInput(std::stoi(input), high);
}

void SupervisedBoard::setVbus(bool present) { m_supervisor.board().setVbus(present); }

void SupervisedBoard::pressButton() { m_supervisor.board().pressRestartButton(); }

void SupervisedBoard::holdButton(bool held) {
    if (held) m_supervisor.board().holdRestartButton();
    else m_supervisor.board().releaseRestartButton();
}

void SupervisedBoard::setBoot0(bool high) { m_supervisor.board().setBoot0(high); }

void SupervisedBoard::setWriteProtected(int sector, bool on) {
    m_supervisor.board().setWriteProtected(sector, on);
}

void SupervisedBoard::setReadProtected(bool on) { m_supervisor.board().setReadProtected(on); }

void SupervisedBoard::setEeprom(Eeprom state) {
    sim::SimBoard& b = m_supervisor.board();
    // Ok undoes both other states: it makes the EEPROM present, sets the failure arguments back to
    // 0 and restores its power. Fail makes it present first, so that after Absent it is there to
    // fail.
    switch (state) {
    case Eeprom::Ok:
        b.setEepromPresent(true);
        b.failEepromTransfer(0, 0);
        b.restoreEepromPower();
        break;
    case Eeprom::Fail:
        b.setEepromPresent(true);
        b.failEepromTransfer(1, std::numeric_limits<uint32_t>::max());
        break;
    case Eeprom::Absent: b.setEepromPresent(false); break;
    }
}

void SupervisedBoard::powerCycle() { m_supervisor.powerCycle(); }

void SupervisedBoard::pinReset() { m_supervisor.pressReset(); }

// Both arrays are in channel order, index 0 for channel 1. The outer "led" key lets show() and
// execute() merge the result into their own object with update().
json SupervisedBoard::led() {
    sim::SimBoard& b = m_supervisor.board();
    json compare = json::array(), running = json::array();
    for (uint32_t channel : {TIM_CHANNEL_1, TIM_CHANNEL_2, TIM_CHANNEL_3}) {
        compare.push_back(b.pwmCompare(sim::Timer::Tim3, channel));
        running.push_back(b.pwmRunning(sim::Timer::Tim3, channel));
    }
    return json{{"led", {{"compare", compare}, {"running", running}}}};
}

namespace {

// The flash as the chip finds it: the record's fields (null without one), whether it is this
// simulator's own build, and why not.
json flashJson(const sim::FlashImage& image) {
    json out;
    if (image.hasRecord) {
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%08x", image.record.crc);
        out = {{"version", sim::recordVersion(image.record)},
               {"usb", sim::usbText(image.record.usbVid, image.record.usbPid)},
               {"length", image.record.length},
               {"crc", crc}};
    } else {
        // The keys stay, with null values, because flashText() tests what "version" holds and not
        // whether it is there.
        out = {{"version", nullptr}, {"usb", nullptr}, {"length", nullptr}, {"crc", nullptr}};
    }
    bool const own = image.verdict == sim::FlashImage::Verdict::OwnBuild;
    out["ownBuild"] = own;
    out["why"] = own ? json(nullptr) : json(sim::verdictText(image.verdict));
    return out;
}

const char* buttonText(sim::SimBoard::Button button) {
    switch (button) {
    case sim::SimBoard::Button::Pressed: return "pressed";
    case sim::SimBoard::Button::Held: return "held";
    default: return "released";
    }
}

}  // namespace

json SupervisedBoard::show() {
    sim::SimBoard& b = m_supervisor.board();
    json ports = json::array();
    for (int p = 1; p <= 6; ++p) {
        // Ports count from 1 and the pin tables from 0. The overcurrent signal is active low, so a
        // low level is reported as true.
        ports.push_back({{"port", p},
                         {"power", b.portPower(p)},
                         {"data", b.portData(p)},
                         {"overcurrent", !b.level(BoardPins::Overcurrent[p - 1])},
                         {"input", b.level(BoardPins::ExternalPort[p - 1]) ? "high" : "low"}});
    }
    sim::BoardStats const s = m_supervisor.stats();
    // "connected" is false while m_usbConnected is unset, since calling an empty std::function
    // would throw. "present" lists host 1 and then host 2, and consoleText() reads it by that
    // position.
    json out{{"ports", ports},
             {"host",
              {{"selected", b.selectedHost()},
               {"present", {b.level(BoardPins::Host1Present), b.level(BoardPins::Host2Present)}}}},
             {"vbus", b.level(BoardPins::VbusDetCtrl)},
             {"eeprom", {{"present", b.eepromPresent()}, {"powered", b.eepromPowered()}}},
             {"usb", {{"connected", m_usbConnected ? m_usbConnected() : false}}},
             {"resets",
              {{"starts", s.starts},
               {"powerOns", s.powerOns},
               {"software", s.softwareResets},
               {"bootloader", s.bootloaderEntries},
               {"watchdog", s.watchdogResets},
               {"pin", s.pinResets},
               {"running", s.running},
               {"halted", s.halted},
               {"dark", s.dark}}}};
    out.update(led());
    json sectors = json::array();
    // The mask has one bit for each sector: 0x05 gives [0,2].
    for (int n = 0; n < 8; ++n)
        if ((b.writeProtectedSectors() >> n & 1u) != 0) sectors.push_back(n);
    out["flash"] = flashJson(m_supervisor.flashImage());
    out["boot"] = {{"boot0", b.boot0() ? "high" : "low"}, {"button", buttonText(b.restartButton())}};
    out["protection"] = {{"read", b.readProtected()}, {"sectors", sectors}};
    return out;
}

namespace {

// A look at the board without a change mark, in case a change ever comes without one.
constexpr uint64_t kBackstopNs = 10'000'000'000;
// The firmware switches a port by writing its pins one after another: the board is looked at
// once it has been still for kSettleNs (at most kSettleLimit after the first change), so that
// one switching gives one event with its end state, not one for each pin on the way.
constexpr uint64_t kSettleNs = 1'000'000;
constexpr auto kSettleLimit = std::chrono::milliseconds(20);

}  // namespace

BoardEvents::BoardEvents(sim::Supervisor& supervisor, Sink sink)
    : m_supervisor(supervisor), m_sink(std::move(sink)) {}

BoardEvents::~BoardEvents() { stop(); }

void BoardEvents::start() {
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "board events");
}

void BoardEvents::stop() {
    if (!m_thread.joinable()) return;
    {
        // The lock ends before join() because run() needs the mutex to see the flag. The flag is
        // set before the signal: the other way round, the thread could wake, find it unset and
        // sleep again for up to the 10 s of kBackstopNs.
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_supervisor.signalChange();
    m_thread.join();
}

void BoardEvents::usbChanged(bool connected) {
    {
        std::lock_guard lock(m_mutex);
        // Changes are queued, not kept as one latest state, so a quick unplug and plug gives two
        // events in their order.
        m_usbChanges.push_back(connected);
    }
    m_supervisor.signalChange();
}

void BoardEvents::run() {
    // Blocks on the board's change mark (pin outputs, resets, USB, stop); the mark is read
    // before the board, so a change during a look wakes the next wait at once.
    uint32_t seen = m_supervisor.changeSeq();
    sim::SimBoard& b = m_supervisor.board();
    // The starting point for the comparisons: the state and the resets found here are not
    // reported, just what changes later.
    std::array<std::pair<bool, bool>, 6> ports{};
    for (int p = 1; p <= 6; ++p) ports[p - 1] = {b.portPower(p), b.portData(p)};
    int host = b.selectedHost();
    size_t history = m_supervisor.stats().history.size();
    std::unique_lock lock(m_mutex);
    while (!m_bQuit) {
        // A USB change queued during the last pass skips the wait and is reported at once. The
        // lock is open while waiting, or usbChanged() and stop() would block.
        if (m_usbChanges.empty()) {
            lock.unlock();
            m_supervisor.waitForChange(seen, kBackstopNs);
            auto const settleEnd = std::chrono::steady_clock::now() + kSettleLimit;
            uint32_t moved = m_supervisor.changeSeq();
            // Each change starts the wait of 1 ms anew: with changes at 0, 0.4 and 0.8 ms the
            // board is looked at after about 1.8 ms. One that changes every 0.5 ms is looked at
            // after about 20 ms.
            while (std::chrono::steady_clock::now() < settleEnd) {
                m_supervisor.waitForChange(moved, kSettleNs);
                uint32_t const now = m_supervisor.changeSeq();
                if (now == moved) break;  // still for kSettleNs
                moved = now;
            }
            lock.lock();
            if (m_bQuit) break;
        }
        seen = m_supervisor.changeSeq();
        std::vector<bool> usb;
        // The queue is emptied in one go under the lock, so that the sink runs without it and a
        // slow sink does not hold up usbChanged().
        usb.swap(m_usbChanges);
        lock.unlock();
        for (bool connected : usb) m_sink(json{{"event", "usb"}, {"connected", connected}});
        sim::BoardStats const stats = m_supervisor.stats();
        // `history` is the index of the next cause to report, so several resets in one pass give
        // an event each. This relies on the list growing at its end.
        for (; history < stats.history.size(); ++history)
            m_sink(json{{"event", "reset"}, {"cause", sim::resetCauseName(stats.history[history])}});
        for (int p = 1; p <= 6; ++p) {
            std::pair<bool, bool> const now{b.portPower(p), b.portData(p)};
            // Power and data changing together give one event, and a change undone before the look
            // gives none.
            if (now != ports[p - 1]) {
                ports[p - 1] = now;
                m_sink(json{{"event", "port"}, {"port", p}, {"power", now.first}, {"data", now.second}});
            }
        }
        int const selected = b.selectedHost();
        if (selected != host) {
            host = selected;
            m_sink(json{{"event", "host"}, {"selected", selected}});
        }
        lock.lock();
    }
}
