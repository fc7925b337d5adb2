// The board's wiring: which pin of the STM32F446 carries which signal. The firmware and the
// simulated board both read this one map, so a board revision is one edit here.
#pragma once

#include <cstdint>

#include "Hal/Gpio.h"

namespace BoardPins {

// GPIO port letters; the order is that of the port register blocks (A first).
enum class Port : uint8_t { A = 0, B = 1, C = 2, D = 3, H = 4 };
inline constexpr int PortCount = 5;

struct Pin {
    Port port;
    uint8_t number;  // 0-15
    friend constexpr bool operator==(Pin, Pin) = default;
};

// Port switching (index = port number - 1; high = on).
inline constexpr Pin PortPower[6] = {{Port::B, 14}, {Port::A, 15}, {Port::C, 10},
                                     {Port::C, 11}, {Port::C, 12}, {Port::B, 15}};
inline constexpr Pin PortData[6] = {{Port::D, 2},  {Port::B, 4},  {Port::B, 5},
                                    {Port::C, 13}, {Port::C, 14}, {Port::C, 15}};

// Host lines.
inline constexpr Pin HostMux{Port::C, 0};       // output: low connects host 1, high host 2
inline constexpr Pin Host1Present{Port::B, 2};  // input, no pull: high while host 1 is plugged
inline constexpr Pin Host2Present{Port::B, 1};  // input, no pull: high while host 2 is plugged

// External inputs, pulled up: an open input reads high.
inline constexpr Pin ExternalPort[6] = {{Port::C, 1},  {Port::C, 2}, {Port::B, 12},
                                        {Port::B, 13}, {Port::C, 6}, {Port::C, 7}};  // "Port1".."Port6"
inline constexpr Pin ExternalHost2{Port::C, 8};  // "Host2"
inline constexpr Pin HostToggle{Port::A, 10};    // "HostToggle", push-button, active low

// Overcurrent signals of the power switches, active low, pulled up. The board's names do not
// follow the port numbers.
inline constexpr Pin Nocs1{Port::A, 6};
inline constexpr Pin Nocs2{Port::A, 4};
inline constexpr Pin Nocs3{Port::C, 4};
inline constexpr Pin Nocs4{Port::B, 6};
inline constexpr Pin Nocs5{Port::A, 5};
inline constexpr Pin Nocs6{Port::B, 0};
inline constexpr Pin Overcurrent[6] = {Nocs6, Nocs1, Nocs2, Nocs3, Nocs4, Nocs5};  // by port

// Device runtime.
inline constexpr Pin VbusDetCtrl{Port::A, 9};      // VBUS_DET_CTRL, input, no pull
inline constexpr Pin CtrlInputSelect{Port::A, 8};  // output, follows VBUS_DET_CTRL inverted
inline constexpr Pin RestartButton{Port::B, 9};    // pulled down, high while pressed; also the
                                                   // bootloader request line at reset
inline constexpr Pin UsbStartLine{Port::C, 9};     // output, high from start and again just
                                                   // before the USB device starts

// Pins owned by peripherals.
inline constexpr Pin LedGreen{Port::A, 7};  // TIM3 channel 2, the only LED channel with a pin
inline constexpr Pin I2cSda{Port::B, 7};    // I2C1 to the EEPROM, pulled up on the board
inline constexpr Pin I2cScl{Port::B, 8};
inline constexpr Pin UartTx{Port::B, 10};  // USART3, the trace output
inline constexpr Pin UartRx{Port::C, 5};
inline constexpr Pin UsbDm{Port::A, 11};  // USB OTG FS
inline constexpr Pin UsbDp{Port::A, 12};

// The firmware's form of a pin: a port register block and a pin mask.
constexpr GPIO_TypeDef* gpioPort(Port port) {
    switch (port) {
        case Port::A: return GPIOA;
        case Port::B: return GPIOB;
        case Port::C: return GPIOC;
        case Port::D: return GPIOD;
        case Port::H: break;
    }
    return GPIOH;
}
constexpr GPIO_TypeDef* gpioPort(Pin pin) { return gpioPort(pin.port); }
constexpr uint16_t gpioMask(Pin pin) { return static_cast<uint16_t>(1u << pin.number); }

}  // namespace BoardPins
