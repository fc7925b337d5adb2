// Boot sequence and main loop of the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Hal/Hal.h"
#include "Hal/Pcd.h"
#include "ScpiParser/Command.h"

class AppDatabase;
class RemoteChannel;
class ScpiParser;

// Boot sequence, then the main loop. Never returns.
[[noreturn]] void Start();

// The pieces of the boot sequence and of one loop pass, each on its own for tests.
namespace Runtime {

// Room of a channel's FIFO for one pass's reply, and the part of it beyond which the pass takes
// no further command: a command started below it can add at least the other half.
std::size_t replyRoom(RemoteChannel const& channel);

// Boot steps 1 to 12: trace, banner, identity, restart policy, timer self-test, EEPROM check,
// watchdog, database, command set, settings. Returns the command tree.
Commands& boot(AppDatabase*& database);
// Boot steps 13 to 15: USB start, the two channels, the start-up pulse.
void startChannels();

// What the loop parses to ask a channel's parser for the next piece of a reply in pieces.
inline constexpr char ContinuationPoll[] = "dummy";
// Gives the two FORMat commands the handlers of the parser about to run a command.
void installFormatHandlers(ScpiParser& parser);

// One pass of the main loop.
void loopPass(Commands& commands, AppDatabase* database);
// Command service of one channel (loop step 4).
void serviceChannel(RemoteChannel& channel, Commands& commands);
// Reply transmission of one channel (loop step 5).
void transmitChannel(RemoteChannel& channel);
void pulseLED();
void monitorVbus();
// Forgets the loop's state kept between passes (as a reset would).
void resetLoopState();

// Trace echo of a command: "<kind><number>: <text>" for texts of at most 99 bytes, with the
// argument of a service unlock replaced by '*'. False when the command is not echoed.
bool echoCommand(RemoteChannel const& channel, const unsigned char* text, std::size_t length);

}  // namespace Runtime

// Chip set-up that main runs before Start.
void SystemClock_Config();
void MX_USART3_UART_Init();
// Priorities of the firmware's interrupts (stm32f4xx_it.cpp, which also holds their handlers).
void MX_NVIC_Init();
// Pin set-up of the peripherals that own pins (stm32f4xx_hal_msp.cpp).
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);
void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
void HAL_PCD_MspInit(PCD_HandleTypeDef* hpcd);
