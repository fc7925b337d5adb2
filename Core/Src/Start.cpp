#include "Start.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "AppDatabase.h"
#include "AppStartFunctions.h"
#include "BoardPins.h"
#include "Clock.h"
#include "Hal/CriticalSection.h"
#include "Eeprom.h"
#include "ExternalInput.h"
#include "Hal/Gpio.h"
#include "Hal/Tick.h"
#include "Led.h"
#include "ParseTable.h"
#include "RemoteChannel.h"
#include "RemoteChannelUsbtmc.h"
#include "RemoteChannels.h"
#include "STMAssert.h"
#include "SecretMask.h"
#include "STMTrace.h"
#include "ScpiStatus.h"
#include "Scratchpad.h"
#include "SerialNumber.h"
#include "Usb.h"
#include "Version.h"
#include "WatchdogTimer.h"
#include "usb_device2.h"

namespace {

constexpr unsigned char DeviceBitWatchdogReset = 2;
constexpr unsigned char DeviceBitDefaults = 3;
constexpr unsigned char DeviceBitStarted = 6;
constexpr uint32_t MaxCountedRestarts = 5;
constexpr std::size_t MaxEchoLength = 99;
// The LED breathes: one brightness step every 8 ms, from dimmest to brightest and back.
constexpr uint64_t LedStepMs = 8;
constexpr uint16_t LedDimmest = 1;
constexpr uint16_t LedBrightest = 255;
// Start-up timer self-test: the timebase over a tick delay of 100 ms may run at most 1 % long.
constexpr uint32_t TimerTestMs = 100;
constexpr double TimerTestTolerance = 0.01;

const char Banner[] =
    "\n"
    " _____  _____  ____   ____     _     ____   ___  _   _\n"
    "|_   _|| ____|/ ___| / ___|   / \\   |  _ \\ |_ _|| \\ | |\n"
    "  | |  |  _|  \\___ \\ \\___ \\  / _ \\  | |_) | | | |  \\| |\n"
    "  | |  | |___  ___) | ___) |/ ___ \\ |  _ <  | | | |\\  |\n"
    "  |_|  |_____||____/ |____//_/   \\_\\|_| \\_\\|___||_| \\_|\n"
    "\n";

// Loop state kept between passes.
uint16_t pulseCol = LedDimmest;
int8_t pulseInc = 1;
uint64_t pulseTicktm1 = 0;
int32_t vbusPinstateTm1 = -1;

bool fallbackToDefaults = false;

void writeBanner() {
    // The UART terminal wants carriage return and line feed.
    std::string text;
    for (char const ch : std::string_view(Banner)) {
        if (ch == '\n') text += '\r';
        text += ch;
    }
    TraceRaw(2, true, "%s", text.c_str());
}

// One parse call into the pass's reply, bounded so the reply always fits the FIFO.
void parseInto(RemoteChannel& channel, Commands& commands, ByteView message) {
    std::vector<uint8_t>& reply = channel.m_Reply;
    std::size_t const room = Runtime::replyRoom(channel);
    std::size_t const used = std::min(reply.size(), room);
    std::size_t const half = room / 2;
    channel.m_Parser.m_nReplyHardLimit = room - used;
    channel.m_Parser.m_nReplySoftLimit = used < half ? half - used : 1;
    Runtime::installFormatHandlers(channel.m_Parser);
    channel.m_Parser.parse(commands, message, reply);
    channel.m_bMoreReply = channel.m_Parser.m_getMoreBytes;
}

bool transportBusy(RemoteChannel const& channel) {
    return channel.m_Type == RemoteChannel::USBTMC && Usb::usbtmcTransferInProgress();
}

}  // namespace

namespace Runtime {

std::size_t replyRoom(RemoteChannel const& channel) {
    return channel.m_pTransmitFifo != nullptr ? channel.m_pTransmitFifo->capacity()
                                              : TransmitFifoSize;
}

void installFormatHandlers(ScpiParser& parser) {
    // A parser's handlers are bound to its address and to nothing else, so the commands hold the
    // right ones while the last installation was for this address: the loop installs before
    // every command, and mostly for the channel it installed for before.
    static ScpiParser const* installedFor = nullptr;
    if (installedFor == &parser) return;
    Command* const border = ParseTable::getFormatBorderCommand();
    Command* const data = ParseTable::getFormatDataCommand();
    for (Command* command : {border, data}) {
        if (command == nullptr) continue;
        command->m_set = parser.m_setValueParserFunc;
        command->m_query = parser.m_getValueParserFunc;
    }
    installedFor = border != nullptr && data != nullptr ? &parser : nullptr;
}

bool echoCommand(RemoteChannel const& channel, const unsigned char* text, std::size_t length) {
    if (length > MaxEchoLength) return false;
    char line[MaxEchoLength + 1];
    std::memcpy(line, text, length);
    line[length] = 0;
    Secrets::maskUnlockCode(line, length);
    TraceTrace(5, "%s%d: <%s>", channel.getTypeStr(), channel.m_Id, line);
    return true;
}

namespace {

void serveCommands(RemoteChannel& channel, Commands& commands) {
    if (transportBusy(channel)) return;
    {
        // A session end, a device clear or an aborted read (USB interrupt) empties the FIFO:
        // not in the middle of a look at it.
        CriticalSection guard;
        // A reply leaves whole before the channel's next command runs, and bytes the driver
        // still reads are never overwritten.
        if (channel.m_pTransmitFifo != nullptr && channel.m_pTransmitFifo->unsentBytes() != 0)
            return;
        if (channel.m_bDropReply) {
            // A new session, a device clear or an aborted read also ends a reply the parser
            // still holds.
            channel.m_bDropReply = false;
            channel.m_Parser.abandonReply();
            channel.m_bMoreReply = false;
        }
    }

    std::vector<uint8_t>& reply = channel.m_Reply;
    reply.clear();
    std::size_t const room = replyRoom(channel);
    if (channel.m_bMoreReply) {
        HAL_Delay(1);
        parseInto(channel, commands, ContinuationPoll);
    }
    // Further commands only while their replies surely fit behind what is collected.
    while (!channel.m_bMoreReply && reply.size() < room / 2) {
        CommandEntry* entry = nullptr;
        {
            // Taken in one piece with the look at the flag: a session that ended meanwhile
            // (USB interrupt) emptied the queue, and what it holds now is the next session's,
            // to run in the next pass once this pass's reply has been dropped.
            CriticalSection guard;
            if (!channel.m_bDropReply) entry = channel.GetCommand();
        }
        if (entry == nullptr) break;
        ByteView const bytes(reinterpret_cast<const char*>(entry->data), entry->length);
        if (entry->length != 0) echoCommand(channel, entry->data, entry->length);
        if (entry->kind == EntryKind::Text) {
            // Only the channel knows which bytes belong to a block: text is always parsed.
            channel.m_Parser.endBlock();
            parseInto(channel, commands, bytes);
        } else {
            channel.m_Parser.takeBlockData(bytes, entry->kind == EntryKind::BlockCut);
        }
    }
    if (!reply.empty()) {
        // A session end, a device clear or an aborted read (USB interrupt) empties the FIFO:
        // it must not meet a push half done, and a reply of commands from before it is dropped.
        CriticalSection guard;
        if (!channel.m_bDropReply) channel.Push(reply.data(), reply.size());
    }
}

}  // namespace

void serviceChannel(RemoteChannel& channel, Commands& commands) {
    serveCommands(channel, commands);
    // Also after a pass that skipped the channel: the queue may have room for held-back input
    // all the same.
    channel.EnableReceive();
}

void transmitChannel(RemoteChannel& channel) {
    if (channel.m_Type == RemoteChannel::CDC) {
        // Looks at the FIFO itself, masked against a session end.
        Usb::handleTransmitCdc();
    } else if (channel.m_Type == RemoteChannel::USBTMC) {
        // Also called with an empty FIFO: a transfer the host never took may have to go again.
        Usb::handleTransmitUsbtmc();
    }
}

void pulseLED() {
    uint64_t const now = HAL_GetTick();
    if (now - pulseTicktm1 < LedStepMs) return;
    pulseTicktm1 = now;
    uint16_t const s = static_cast<uint16_t>(pulseCol + pulseInc);
    if (s > LedBrightest) {
        pulseCol = LedBrightest;
        pulseInc = -1;
    } else if (s == 0) {
        pulseCol = LedDimmest;
        pulseInc = 1;
    } else {
        pulseCol = s;
    }
    auto const level = static_cast<unsigned char>(pulseCol);
    LED::SetColor(level, level, level);
}

void monitorVbus() {
    using BoardPins::CtrlInputSelect;
    using BoardPins::VbusDetCtrl;
    int32_t const level =
        HAL_GPIO_ReadPin(gpioPort(VbusDetCtrl), gpioMask(VbusDetCtrl)) == GPIO_PIN_SET ? 1 : 0;
    if (level == vbusPinstateTm1) return;
    HAL_GPIO_WritePin(gpioPort(CtrlInputSelect), gpioMask(CtrlInputSelect),
                      level != 0 ? GPIO_PIN_RESET : GPIO_PIN_SET);
    TraceTrace(5, "VBUS_DET_CTRL_Pin = %s",
               level != 0 ? "ON. CtrlInput = CTRL" : "OFF. CtrlInput = HOST");
    vbusPinstateTm1 = level;
}

void resetLoopState() {
    pulseCol = LedDimmest;
    pulseInc = 1;
    pulseTicktm1 = 0;
    vbusPinstateTm1 = -1;
}

Commands& boot(AppDatabase*& database) {
    TraceInit();
    Usb::DisableIRQ();
    writeBanner();

    char serial[8] = {};
    GetSerialNo(serial);
    std::string const identity = getDeviceName() + "-" + serial;
    TraceRaw(2, true, "%s, ", identity.c_str());
    TraceRaw(2, true, "FW-Version: %s, ", getFWVersion().c_str());

    uint32_t const restarts = ScratchpadReadNumber(ScratchpadRestartCount, 0);
    bool const watchdogReset = WatchdogTimer::GetResetFlag();
    ScratchpadWriteBit(ScratchpadUnusedFlag5, 0);
    ScpiStatus::Device.SetBit(DeviceBitWatchdogReset, watchdogReset);
    TraceRaw(2, true, "Restart: %2d  ", static_cast<int>(restarts));

    uint32_t const errorCode = ScratchpadReadNumber(ScratchpadErrorCode, 0);
    if (errorCode != 0) TraceRaw(2, true, ",   \x1b[1;31mError: 0x%04x\x1b[0m", static_cast<unsigned>(errorCode));
    TraceRaw(2, true, "\r\n\n");
    ScratchpadWriteNumber(ScratchpadErrorCode, 0);

    fallbackToDefaults = false;
    if (watchdogReset) {
        TraceTrace(3, "Watchdog reset");
        fallbackToDefaults = restarts > MaxCountedRestarts;
    }
    WatchdogTimer::ClearResetFlag();
    ScratchpadWriteBit(ScratchpadUnusedFlag3, 0);
    ScpiStatus::Device.SetBit(DeviceBitDefaults, fallbackToDefaults);
    if (watchdogReset) ScratchpadWriteNumber(ScratchpadRestartCount, fallbackToDefaults ? 0 : restarts + 1);

    uint64_t const expected = clockSecondsToTimerClocks(TimerTestMs / 1000.0);
    uint64_t const before = clockGetCurrentTime();
    HAL_Delay(TimerTestMs);
    uint64_t const measured = clockDeltaClock(clockGetCurrentTime(), before);
    double const deviation = (static_cast<double>(measured) - static_cast<double>(expected)) /
                             static_cast<double>(expected);
    StmAssert::Assert(deviation < TimerTestTolerance, "testTimer", 112, "Timer test FAILED",
                      ERRH_TIMER_TEST);
    TraceTrace(2, "Timer test passed");

    if (EEPROM::isConnected()) {
        TraceTrace(2, "EEprom is connected");
    } else {
        TraceTrace(3, "EEprom not connected");
    }

    WatchdogTimer::Init();

    database = new AppDatabase();
    Commands& commands = ParseTable::init(database);

    ParseTable::infodebuglevel.setValue(TraceLevelInfo, 0);
    database->initialize();
    if (fallbackToDefaults) {
        TraceTrace(3, "Database not loaded. Falling back to default settings.");
    } else {
        database->recall();
    }
    return commands;
}

void startChannels() {
    Usb::EnableIRQ();
    using BoardPins::UsbStartLine;
    HAL_GPIO_WritePin(gpioPort(UsbStartLine), gpioMask(UsbStartLine), GPIO_PIN_SET);
    HAL_PCD_MspInit(nullptr);
    MX_USB_DEVICE_Init_COMPOSITE();

    auto* cdc = new RemoteChannelCdc();
    TraceTrace(5, "Open %s %d %p", cdc->getTypeStr(), cdc->m_Id, static_cast<void*>(cdc));
    RemoteChannels::add(cdc);
    auto* usbtmc = new RemoteChannelUsbtmc();
    RemoteChannels::add(usbtmc);
    Usb::attachChannels(cdc, usbtmc);

    ScpiStatus::Device.SetBit(DeviceBitStarted, true);
    ScpiStatus::Device.SetBit(DeviceBitStarted, false);
}

void loopPass(Commands& commands, AppDatabase* database) {
    clockUpdate();
    TraceFlushMessageQueue();
    pulseLED();
    checkRestartButton();
    WatchdogTimer::Refresh();
    // The registry is walked in place: a pass allocates nothing.
    for (RemoteChannel* channel : RemoteChannels::m_Channels) serviceChannel(*channel, commands);
    for (RemoteChannel* channel : RemoteChannels::m_Channels) {
        if (channel->isOpen()) transmitChannel(*channel);
    }
    monitorVbus();
    monitorExternalInputs(database);
    monitorOvercurrentInputs(database);
}

}  // namespace Runtime

void Start() {
    AppDatabase* database = nullptr;
    Commands& commands = Runtime::boot(database);
    Runtime::startChannels();
    for (;;) Runtime::loopPass(commands, database);
}
