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

