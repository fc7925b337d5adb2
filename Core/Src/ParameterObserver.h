// Observers that drive port power, data lines and the host multiplexer from the settings.
#pragma once

#include <cstdint>

#include "Hal/Gpio.h"
#include "ScpiParser/Parameter.h"

// Data line switches by port (index = port - 1).
extern GPIO_TypeDef* const dataports[6];
extern const uint16_t datapins[6];

class PortstateObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter* p) override;
    // Power (VBUS) switches by port.
    static GPIO_TypeDef* const powerports[6];
    static const uint16_t powerpins[6];
};

class PortdatastateObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter* p) override;
};

class SwitchingControllerObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter* p) override;
};

class ExtSwitchingLogicObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter* p) override;
};

class SelHostObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter* p) override;
};

// Host lines.
inline GPIO_TypeDef* const HostMuxPort = GPIOC;  // PC0: low host 1, high host 2
inline constexpr uint16_t HostMuxPin = GPIO_PIN_0;
inline GPIO_TypeDef* const Host1PresentPort = GPIOB;  // PB2
inline constexpr uint16_t Host1PresentPin = GPIO_PIN_2;
inline GPIO_TypeDef* const Host2PresentPort = GPIOB;  // PB1
inline constexpr uint16_t Host2PresentPin = GPIO_PIN_1;
