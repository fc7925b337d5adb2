// External switching inputs and overcurrent signals, sampled with a 100 ms report block.
#pragma once

#include <cstdint>

#include "BoardPins.h"
#include "Hal/Gpio.h"

class AppDatabase;

class ExternalInput {
public:
    // constexpr, so the tables are constant-initialised and usable from any static constructor.
    constexpr ExternalInput(const char* label, GPIO_TypeDef* port, uint16_t pin)
        : m_port(port), m_pin(pin) {
        for (uint32_t i = 0; i + 1 < sizeof m_label && label[i] != '\0'; ++i) m_label[i] = label[i];
    }
    constexpr ExternalInput(const char* label, BoardPins::Pin pin)
        : ExternalInput(label, BoardPins::gpioPort(pin), BoardPins::gpioMask(pin)) {}

    // 2 nothing to report, 1 a new level high, 0 a new level low.
    int checkState();

    GPIO_TypeDef* m_port;
    uint16_t m_pin;
    uint32_t m_lastTick = 0;  // tick of the last reported change; 0 = re-armed
    uint8_t m_state = 0;
    char m_label[12] = {};  // longest: "HostToggle"
};

extern ExternalInput ExternalPortInputs[6];
extern ExternalInput ExternalHostInput;
extern ExternalInput ToggleHost;
extern ExternalInput OvercurrentInputs[6];

void resetExternalInputs();
void monitorExternalInputs(AppDatabase* database);
void monitorOvercurrentInputs(AppDatabase* database);
// port: index 0-5; others are ignored.
void resetOvercurrentInput(AppDatabase* database, uint32_t port);
