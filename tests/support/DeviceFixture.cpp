/*
 * Boots the application on a reset board before each test and passes the test's messages to the
 * helpers of DeviceBoot.h, with one parser per channel. Both channels share the command set and
 * the error queue. The sending calls read a reply to its end, except parseOnce, which leaves later
 * pieces pending in the parser. Trace output gathers in a log as it is taken, and teardown runs
 * its checks before printing that log, so a failure found there prints it too.
 */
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
    // boot() takes the board as it is and recalls the stored settings, so the reset has to come
    // first.
    board().reset();
    m_traceLog.clear();
    boot();
    startChannels();
}

void DeviceFixture::TearDown() {
    checkNothingUnread();
    // The returned lines are dropped; the call is needed to add the remaining output to
    // m_traceLog.
    trace();
    if (HasFailure()) std::fprintf(stderr, "---- trace log of the test ----\n%s----\n", m_traceLog.c_str());
}

void DeviceFixture::checkNothingUnread() {
    std::vector<std::string> const left = errors();
    if (!left.empty() && !m_bErrorsExpected) {
        std::string list;
        for (std::string const& entry : left) list += "\n    " + entry;
        ADD_FAILURE() << "the test left " << left.size() << " unread error entries (expectErrors() "
                      << "if it means to):" << list;
    }
    if (m_bUnreadRepliesAllowed) return;
    for (Channel channel : {Cdc, Usbtmc}) {
        ScpiParser& p = parser(channel);
        if (!p.m_getMoreBytes) continue;
        // With the poll as its message, execute() fetches the next piece and goes on to the last.
        std::string const rest = execute(p, Runtime::ContinuationPoll);
        ADD_FAILURE() << "the test left a reply in pieces pending on the "
                      << (channel == Cdc ? "CDC" : "USBTMC") << " channel ("
                      << "allowUnreadReplies() if it means to); its rest begins \""
                      << rest.substr(0, 60) << "\"";
    }
}

void DeviceFixture::startChannels() {
    for (auto& parser : m_pParsers) parser = std::make_unique<ScpiParser>();
}

ScpiParser& DeviceFixture::parser(Channel channel) { return *m_pParsers[channel == Usbtmc ? 1 : 0]; }

AppDatabase& DeviceFixture::database() { return *application().database; }

Commands& DeviceFixture::commands() { return *application().commands; }

std::string DeviceFixture::parseOnce(std::string_view message, Channel channel) {
    // With no polls allowed there is exactly one entry, so front() is valid.
    return executePieces(parser(channel), message, 0).front();
}

std::vector<std::string> DeviceFixture::sendPieces(std::string_view message, Channel channel) {
    return executePieces(parser(channel), message);
}

std::string DeviceFixture::send(std::string_view message, Channel channel) {
    return execute(parser(channel), message);
}

void DeviceFixture::run(std::string_view message, Channel channel) {
    std::string const reply = send(message, channel);
    EXPECT_EQ(reply, "") << "no reply expected to \"" << message << "\"";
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
    // atoi stops at the comma, so -114,"Header suffix out of range" gives -114.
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

// boot() empties the error queue and the parsers are replaced, so entries and replies left unread
// before a restart are not reported at teardown.
void DeviceFixture::restart() {
    trace();
    boot();
    startChannels();
}

}  // namespace devicetest
