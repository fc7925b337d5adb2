#include "Console.h"

#include <istream>
#include <ostream>
#include <string>

#include "ScpiError.h"
#include "ScpiParser/Command.h"
#include "ScpiParser/ScpiParser.h"

namespace {
std::ostream* g_diag = nullptr;
void echoError(int number, std::string const& detail) {
    if (g_diag) *g_diag << "error " << number << ",\"" << Error::textOf(number)
                        << (detail.empty() ? "" : ";") << detail << "\"\n";
}
}  // namespace

int runConsole(std::istream& in, std::ostream& out, std::ostream& diag) {
    g_diag = &diag;
    Error::setStoredHook(echoError);
    Commands commands;
    ScpiParser parser;
    std::string line;
    while (std::getline(in, line)) {
        auto reply = parser.parse(commands, line);
        out.write(reinterpret_cast<const char*>(reply.data()), static_cast<std::streamsize>(reply.size()));
        out.flush();
    }
    return 0;
}
