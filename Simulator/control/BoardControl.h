// Board control: the commands of the simulator's console and of its control socket (JSON
// lines). Both forms become one request, checked completely before anything is changed, and
// every request line gets exactly one reply object.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// What the commands act on (the supervised board; a fake in tests).
class BoardPort {
public:
    enum class Eeprom { Ok, Fail, Absent };
    virtual ~BoardPort() = default;
    virtual void plugHost(int host, bool present) = 0;
    virtual void setOvercurrent(int port, bool active) = 0;
    // `input`: "1".."6" (the port inputs), "host2" or "toggle".
    virtual void setInput(const std::string& input, bool high) = 0;
    virtual void setVbus(bool present) = 0;
    virtual void pressButton() = 0;
    // Held: the button stays down through resets and power cycles until released.
    virtual void holdButton(bool held) = 0;
    // The chip's BOOT0 line (the board's jumper).
    virtual void setBoot0(bool high) = 0;
    // The option bytes' flash protection: a write-protected sector (0-7), read protection.
    virtual void setWriteProtected(int sector, bool on) = 0;
    virtual void setReadProtected(bool on) = 0;
    virtual void setEeprom(Eeprom state) = 0;
    virtual void powerCycle() = 0;
    virtual void pinReset() = 0;
    virtual nlohmann::ordered_json show() = 0;
    virtual nlohmann::ordered_json led() = 0;
};

class BoardControl {
public:
    explicit BoardControl(BoardPort& board) : m_board(board) {}

    // One JSON request line -> one reply object.
    nlohmann::ordered_json handleJsonLine(std::string_view line);
    // One console line -> one reply object; `quit` set when the console asked to end.
    nlohmann::ordered_json handleConsoleLine(std::string_view line, bool& quit);
    // The request in object form (shared by both).
    nlohmann::ordered_json execute(const nlohmann::ordered_json& request);

    // The console form of a reply (help and show as text, the rest as the JSON line).
    static std::string consoleText(const nlohmann::ordered_json& reply);
    static nlohmann::ordered_json error(const std::string& text);

private:
    BoardPort& m_board;
};
