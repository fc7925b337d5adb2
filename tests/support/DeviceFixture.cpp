#include "DeviceFixture.h"

#include <cstdio>
#include <cstdlib>

#include "DeviceBoot.h"
#include "ExternalInput.h"
#include "ParseTable.h"
#include "STMTrace.h"
#include "ScpiError.h"

namespace devicetest {

void DeviceFixture::SetUp() {
    board().reset();
    m_traceLog.clear();
    boot();
    startChannels();
}

void DeviceFixture::TearDown() {
    trace();
    if (HasFailure()) std::fprintf(stderr, "---- trace log of the test ----\n%s----\n", m_traceLog.c_str());
}

void DeviceFixture::startChannels() {
    for (auto& parser : m_pParsers) parser = std::make_unique<ScpiParser>();
}

ScpiParser& DeviceFixture::parser(Channel channel) { return *m_pParsers[channel == Usbtmc ? 1 : 0]; }

AppDatabase& DeviceFixture::database() { return *application().database; }

namespace {

// What the main loop does before a channel's parser runs a command.
void installFormatHandlers(ScpiParser& parser) {
    for (Command* command : {ParseTable::getFormatBorderCommand(), ParseTable::getFormatDataCommand()}) {
        command->m_set = parser.m_setValueParserFunc;
        command->m_query = parser.m_getValueParserFunc;
    }
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::vector<std::string> DeviceFixture::sendPieces(std::string_view message, Channel channel) {
    ScpiParser& p = parser(channel);
    Commands& commands = *application().commands;
    std::vector<std::string> pieces;
    installFormatHandlers(p);
    pieces.push_back(text(p.parse(commands, message)));
    // The loop polls a reply in pieces with "dummy" until its last piece is out.
    for (int guard = 0; p.m_getMoreBytes && guard < 100000; ++guard) {
        installFormatHandlers(p);
        pieces.push_back(text(p.parse(commands, "dummy")));
    }
    return pieces;
}

std::string DeviceFixture::send(std::string_view message, Channel channel) {
    std::string reply;
    for (std::string const& piece : sendPieces(message, channel)) reply += piece;
    return reply;
}

std::string DeviceFixture::ask(std::string_view message, Channel channel) {
    std::string reply = send(message, channel);
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

std::vector<std::string> DeviceFixture::errors() {
    std::vector<std::string> entries;
    while (Error::Count() != 0) entries.push_back(Error::Next());
    return entries;
}

std::vector<int> DeviceFixture::errorCodes() {
    std::vector<int> codes;
    for (std::string const& entry : errors()) codes.push_back(std::atoi(entry.c_str()));
    return codes;
}

std::size_t DeviceFixture::errorCount() const { return Error::Count(); }

void DeviceFixture::pass() {
    AppDatabase* db = application().database;
    monitorExternalInputs(db);
    monitorOvercurrentInputs(db);
}

void DeviceFixture::idleFor(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
        board().advance(1);
        pass();
    }
}

std::string DeviceFixture::trace() {
    TraceFlushMessageQueue();
    std::string lines = board().takeUart();
    m_traceLog += lines;
    return lines;
}

void DeviceFixture::restart() {
    trace();
    boot();
    startChannels();
}

}  // namespace devicetest
