// The status LED: three PWM channels of TIM3 through a perceptual brightness table.
#pragma once

#include <cstdint>

#include "Hal/Tim.h"

struct LedState {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t duty = 0;       // percent
    float frequency = 0.f;  // Hz; 0 = steady
};

class LED {
public:
    static void Init();
    static void SetColor(unsigned char r, unsigned char g, unsigned char b);
    static void SetFrequency(float frequency, unsigned char duty);
    static void SubSetColor();
    static void SubSetFrequency();

    static LedState m_State;
    static LedState m_CachedState;
    static uint32_t m_nPulseCycles;
    static int8_t m_nIRQs;
    static int8_t m_nOnIRQs;
    static int8_t m_nOffIRQs;
    static bool m_bOnState;
    static TIM_HandleTypeDef* m_TimPwmHandle;
    static TIM_HandleTypeDef* m_TimBlinkHandle;
    static const uint16_t pwmTable[256];
    static bool m_bBlinkTimerSetUp;  // TIM4 has been configured for blinking
};

void LedInit();
