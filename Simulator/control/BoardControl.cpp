/*
 * Turns one line of text, from the console or as JSON, into a request object, checks it against a
 * table of commands and calls the board. Console words are rebuilt into the object a JSON client
 * would send, so both meet the same checks in execute(). The table gives the field names, the
 * usage texts and the number of words a console line may have. consoleText() goes the other way
 * and lays out the help and show replies for reading.
 */
#include "control/BoardControl.h"

#include <set>
#include <sstream>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// A row serves both forms: `fields` names what a JSON request must contain, and its size is the
// number of words a console line needs after the command. The order counts too, since
// handleConsoleLine() fills fields[0] and fields[1] from the first and second word.
struct CommandSpec {
    const char* name;
    const char* console;  // usage on the console
    const char* help;
    std::vector<const char*> fields;
    std::vector<const char*> optional = {};  // fields a request may leave out
};

// A new command needs a row here and a branch in execute(), and one in handleConsoleLine() if it
// takes words. With the row alone the request would be answered "ok" with nothing done. The table
// is a constant static, so the pointers findCommand() returns stay valid.
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table = {
        {"help", "help", "list the commands", {}},
        {"show", "show", "ports, host multiplexer, hosts, VBUS, LED, USB, reset counts", {}},
        {"host", "host <1|2> <on|off>", "plug or unplug an upstream host", {"host", "present"}},
        {"overcurrent", "overcurrent <1-6> <on|off>", "raise or clear a port's overcurrent signal",
         {"port", "active"}},
        {"input", "input <1-6|host2|toggle> <high|low>", "drive an external input",
         {"input", "level"}},
        {"vbus", "vbus <on|off>", "VBUS detect of the control connector", {"present"}},
        {"button", "button [hold|release]",
         "press the restart button (let go at the next reset), or hold or release it",
         {}, {"action"}},
        {"eeprom", "eeprom <ok|fail|absent>", "EEPROM answers, fails every transfer, or is gone",
         {"state"}},
        {"power-cycle", "power-cycle", "switch the board off and on", {}},
        {"reset", "reset", "pin reset of the chip", {}},
        {"boot0", "boot0 <high|low>", "the BOOT0 jumper: high, every reset starts the bootloader",
         {"level"}},
        {"write-protection", "write-protection <0-7> <on|off>",
         "write-protect a flash sector (option bytes)", {"sector", "active"}},
        {"read-protection", "read-protection <on|off>",
         "read protection of the flash (option bytes)", {"active"}},
        {"led", "led", "the status LED's level", {}},
        {"quit", "quit", "end the simulator (console only)", {}},
    };
    return table;
}

const CommandSpec* findCommand(const std::string& name) {
    for (const CommandSpec& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

// Reads an integer field in [low, high]; an error text otherwise.
bool intField(const json& r, const char* key, int low, int high, int& value, std::string& error) {
    const json& v = r[key];
    // Compared as 64 bits before the cast to int, so 4294967297 is refused and does not wrap to 1.
    // A 2.0 or a "2" is no integer here and is refused as well.
    if (!v.is_number_integer() || v.get<int64_t>() < low || v.get<int64_t>() > high) {
        error = std::string("\"") + key + "\" must be an integer " + std::to_string(low) + "-" +
                std::to_string(high);
        return false;
    }
    value = static_cast<int>(v.get<int64_t>());
    return true;
}

// Nothing is converted: 1, 0 and "on" are refused in JSON. The console's words have been turned
// into a real boolean by onOff() before they get here.
bool boolField(const json& r, const char* key, bool& value, std::string& error) {
    const json& v = r[key];
    if (!v.is_boolean()) {
        error = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    value = v.get<bool>();
    return true;
}

bool onOff(const std::string& word, bool& value) {
    if (word == "on" || word == "true" || word == "1") value = true;
    else if (word == "off" || word == "false" || word == "0") value = false;
    else return false;
    return true;
}

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

bool parseInteger(const std::string& text, int& value) {
    // Three digits at most keep std::stoi from overflowing, and a sign fails the digit test.
    // Whether the number suits the command is left to execute(): 999 passes here and is refused
    // there.
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::stoi(text);
    return true;
}

// "TESSARIN 1.5.2 (USB 1209:0001), 98304 bytes, CRC 0x...: this build", or why not started.
std::string flashText(const json& flash) {
    std::string text;
    // Without an image record the version, usb, length and crc are all null, so testing the
    // version covers the four; get<std::string>() on a null would throw.
    if (flash["version"].is_string())
        text = "TESSARIN " + flash["version"].get<std::string>() + " (USB " +
               flash["usb"].get<std::string>() + "), " + std::to_string(flash["length"].get<int64_t>()) +
               " bytes, CRC " + flash["crc"].get<std::string>() + ": ";
    if (flash["ownBuild"].get<bool>()) return text + "this simulator's build";
    std::string const why = flash["why"].get<std::string>();
    // A bad record is the firmware's own check to find: it starts, and stops there.
    if (why == "bad image record") return text + "the firmware's check stops it (" + why + ")";
    return text + "not started (" + why + ")";
}

}  // namespace

json BoardControl::error(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// The order is the request's shape, the command name, unknown fields, missing fields, then the
// values in the command's branch, and the board call last. {"cmd":"host","host":3,"present":true}
// passes the field checks, fails in intField(), and no host is plugged.
json BoardControl::execute(const json& r) {
    if (!r.is_object()) return error("a request is a JSON object");
    if (!r.contains("cmd") || !r["cmd"].is_string()) return error("missing \"cmd\" (a string)");
    std::string const name = r["cmd"].get<std::string>();
    const CommandSpec* spec = findCommand(name);
    if (spec == nullptr) return error("unknown command \"" + name + "\" (try help)");
    // Refusing unknown fields catches slips that would change the meaning:
    // {"cmd":"button","acton":"hold"} would otherwise count as a plain press. "id" is let through
    // for handleJsonLine(), which copies it to the reply.
    for (const auto& [key, value] : r.items()) {
        if (key == "cmd" || key == "id") continue;
        bool known = false;
        for (const char* f : spec->fields) known = known || key == f;
        for (const char* f : spec->optional) known = known || key == f;
        if (!known) return error("\"" + name + "\" takes no field \"" + key + "\"");
    }
    for (const char* f : spec->fields)
        if (!r.contains(f)) return error("\"" + name + "\" needs \"" + f + "\"");

    std::string problem;
    json reply{{"ok", true}};
    if (name == "help") {
        json list = json::array();
        for (const CommandSpec& c : commands())
            list.push_back(json{{"cmd", c.name}, {"console", c.console}, {"help", c.help}});
        reply["commands"] = list;
    } else if (name == "show") {
        reply.update(m_board.show());
    } else if (name == "host") {
        int host = 0;
        bool present = false;
        if (!intField(r, "host", 1, 2, host, problem) || !boolField(r, "present", present, problem))
            return error(problem);
        m_board.plugHost(host, present);
    } else if (name == "overcurrent") {
        int port = 0;
        bool active = false;
        if (!intField(r, "port", 1, 6, port, problem) || !boolField(r, "active", active, problem))
            return error(problem);
        m_board.setOvercurrent(port, active);
    } else if (name == "input") {
        const json& in = r["input"];
        std::string input;
        // A port may come as the number 3 or the text "3", and both become "3". A number outside
        // 1-6 or a value of another type leaves `input` empty, which the set below refuses.
        if (in.is_number_integer() && in.get<int64_t>() >= 1 && in.get<int64_t>() <= 6)
            input = std::to_string(in.get<int64_t>());
        else if (in.is_string())
            input = in.get<std::string>();
        // SupervisedBoard::setInput() gives whatever is not one of the two names to std::stoi, so
        // this list has to stop other text first.
        static const std::set<std::string> kInputs = {"1", "2", "3", "4", "5", "6", "host2", "toggle"};
        if (kInputs.count(input) == 0) return error("\"input\" must be \"1\"-\"6\", \"host2\" or \"toggle\"");
        const json& level = r["level"];
        if (!level.is_string() || (level != "high" && level != "low"))
            return error("\"level\" must be \"high\" or \"low\"");
        m_board.setInput(input, level == "high");
    } else if (name == "vbus") {
        bool present = false;
        if (!boolField(r, "present", present, problem)) return error(problem);
        m_board.setVbus(present);
    } else if (name == "button") {
        // A missing action means press. One that is not a string is cleared, so that it ends in
        // the error below and does not press the button.
        std::string action = "press";
        if (r.contains("action") && r["action"].is_string()) action = r["action"].get<std::string>();
        else if (r.contains("action")) action.clear();
        if (action == "press") m_board.pressButton();
        else if (action == "hold") m_board.holdButton(true);
        else if (action == "release") m_board.holdButton(false);
        else return error("\"action\" must be \"press\", \"hold\" or \"release\"");
    } else if (name == "boot0") {
        const json& level = r["level"];
        if (!level.is_string() || (level != "high" && level != "low"))
            return error("\"level\" must be \"high\" or \"low\"");
        m_board.setBoot0(level == "high");
    } else if (name == "write-protection") {
        int sector = 0;
        bool active = false;
        if (!intField(r, "sector", 0, 7, sector, problem) || !boolField(r, "active", active, problem))
            return error(problem);
        m_board.setWriteProtected(sector, active);
    } else if (name == "read-protection") {
        bool active = false;
        if (!boolField(r, "active", active, problem)) return error(problem);
        m_board.setReadProtected(active);
    } else if (name == "eeprom") {
        const json& state = r["state"];
        if (!state.is_string()) return error("\"state\" must be \"ok\", \"fail\" or \"absent\"");
        std::string const s = state.get<std::string>();
        if (s == "ok") m_board.setEeprom(BoardPort::Eeprom::Ok);
        else if (s == "fail") m_board.setEeprom(BoardPort::Eeprom::Fail);
        else if (s == "absent") m_board.setEeprom(BoardPort::Eeprom::Absent);
        else return error("\"state\" must be \"ok\", \"fail\" or \"absent\"");
    } else if (name == "power-cycle") {
        m_board.powerCycle();
    } else if (name == "reset") {
        m_board.pinReset();
    } else if (name == "led") {
        reply.update(m_board.led());
    } else if (name == "quit") {
        // handleConsoleLine() answers the plain word itself, so this is reached by a JSON request,
        // even one typed at the console.
        return error("quit is a console command; end the program with SIGTERM");
    }
    return reply;
}

json BoardControl::handleJsonLine(std::string_view line) {
    // With exceptions off, bad text gives a discarded value. Text after the object counts as bad
    // too, so a line holds one request. This reply carries no "id", as none could be read.
    json request = json::parse(line.begin(), line.end(), nullptr, false);
    if (request.is_discarded()) return error("not a JSON object");
    json reply;
    // An exception from a JSON getter or from the board becomes an error reply here and does not
    // reach the caller.
    try {
        reply = execute(request);
    } catch (const std::exception& e) {
        reply = error(std::string("bad request: ") + e.what());
    }
    // Copied in whatever type it has, and for errors from execute() too, so a client can match
    // replies to its requests.
    if (request.is_object() && request.contains("id")) reply["id"] = request["id"];
    return reply;
}

json BoardControl::handleConsoleLine(std::string_view line, bool& quit) {
    quit = false;
    std::vector<std::string> const w = words(line);
    if (w.empty()) return error("empty line (try help)");
    if (!w[0].empty() && w[0][0] == '{') return handleJsonLine(line);
    const CommandSpec* spec = findCommand(w[0]);
    if (spec == nullptr) return error("unknown command \"" + w[0] + "\" (try help)");
    auto usage = [&] { return error(std::string("usage: ") + spec->console); };
    // "host" needs exactly 3 words, "button" 1 or 2. Passing this test is what makes w[1] and w[2]
    // valid below; the optional word of "button" is tested for again there.
    if (w.size() < 1 + spec->fields.size() ||
        w.size() > 1 + spec->fields.size() + spec->optional.size())
        return usage();
    json r{{"cmd", w[0]}};
    std::string const name = w[0];
    int number = 0;
    bool flag = false;
    if (name == "quit") {
        quit = true;
        return json{{"ok", true}};
    } else if (name == "host" || name == "overcurrent" || name == "write-protection") {
        // "host 2 off" becomes {"cmd":"host","host":2,"present":false}; "write-protection 2 off"
        // fills "sector" and "active" in the same way from its own row.
        if (!parseInteger(w[1], number) || !onOff(w[2], flag)) return usage();
        r[spec->fields[0]] = number;
        r[spec->fields[1]] = flag;
    } else if (name == "input") {
        r["input"] = w[1];
        r["level"] = w[2];
    } else if (name == "vbus" || name == "read-protection") {
        if (!onOff(w[1], flag)) return usage();
        r[spec->fields[0]] = flag;
    } else if (name == "boot0") {
        r["level"] = w[1];
    } else if (name == "button" && w.size() == 2) {
        // A bare "button" skips this branch and goes to execute() without an "action", which
        // presses; that is the console's form for a press.
        if (w[1] != "hold" && w[1] != "release") return usage();
        r["action"] = w[1];
    } else if (name == "eeprom") {
        r["state"] = w[1];
    }
    json reply = execute(r);
    // The value errors of execute() contain "must be" and get the usage added: "host 9 on" ends in
    // "must be an integer 1-2 (usage: host <1|2> <on|off>)". A reworded error has to keep that
    // phrase.
    if (!reply["ok"].get<bool>() && reply["error"].get<std::string>().find("must be") != std::string::npos)
        reply["error"] = reply["error"].get<std::string>() + " (usage: " + spec->console + ")";
    return reply;
}

std::string BoardControl::consoleText(const json& reply) {
    if (reply.value("ok", false) && reply.contains("commands")) {
        std::string text = "commands (the control socket takes the same as JSON lines, "
                           "e.g. {\"cmd\":\"host\",\"host\":2,\"present\":false}):\n";
        for (const json& c : reply["commands"]) {
            std::string const usage = c["console"].get<std::string>();
            // The help texts start in one column: "reset" has 5 characters and gets 33 blanks. A
            // usage of 38 characters or more gets one blank, and the test keeps the unsigned
            // subtraction from wrapping.
            text += "  " + usage + std::string(usage.size() < 38 ? 38 - usage.size() : 1, ' ') +
                    c["help"].get<std::string>() + "\n";
        }
        return text;
    }
    if (reply.value("ok", false) && reply.contains("ports")) {
        std::string text = "port power data overcurrent\n";
        for (const json& p : reply["ports"]) {
            text += "  " + std::to_string(p["port"].get<int>()) + "   " +
                    (p["power"].get<bool>() ? "on " : "off") + "   " +
                    (p["data"].get<bool>() ? "on " : "off") + "  " +
                    (p["overcurrent"].get<bool>() ? "ACTIVE" : "-") + "\n";
        }
        text += "host mux: host " + std::to_string(reply["host"]["selected"].get<int>()) +
                "; present: host1 " + (reply["host"]["present"][0].get<bool>() ? "yes" : "no") +
                ", host2 " + (reply["host"]["present"][1].get<bool>() ? "yes" : "no") +
                "; vbus " + (reply["vbus"].get<bool>() ? "on" : "off") + "\n";
        text += "led: " + reply["led"].dump() + "\nusb: " + reply["usb"].dump() +
                "\nresets: " + reply["resets"].dump() + "\n";
        // This part and the two after it may be absent from a board's show(); the keys read above
        // may not.
        if (reply.contains("flash")) text += "flash: " + flashText(reply["flash"]) + "\n";
        if (reply.contains("boot"))
            text += "boot0: " + reply["boot"]["boot0"].get<std::string>() + "; button: " +
                    reply["boot"]["button"].get<std::string>() + "\n";
        if (reply.contains("protection"))
            text += "protection: read " +
                    std::string(reply["protection"]["read"].get<bool>() ? "on" : "off") +
                    "; write-protected sectors " + reply["protection"]["sectors"].dump() + "\n";
        return text;
    }
    return reply.dump() + "\n";
}
