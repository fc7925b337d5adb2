// The status LED: three TIM3 PWM channels through a perceptual brightness table, and optional
// blinking timed by TIM4.
#include "Led.h"

#include <algorithm>

#include "Error.h"
#include "Hal/Nvic.h"
#include "Hal/Rcc.h"
#include "PeripheralHandles.h"

namespace {

constexpr uint32_t PwmClockHz = 30'000'000;
constexpr uint32_t Channels[3] = {TIM_CHANNEL_1, TIM_CHANNEL_2, TIM_CHANNEL_3};
constexpr ERRH_NO StartErrors[3] = {ERRH_LED_PWM_START_1, ERRH_LED_PWM_START_2,
                                    ERRH_LED_PWM_START_3};
constexpr ERRH_NO StopErrors[3] = {ERRH_LED_PWM_STOP_1, ERRH_LED_PWM_STOP_2, ERRH_LED_PWM_STOP_3};
constexpr ERRH_NO ConfigErrors[3] = {ERRH_LED_PWM_CONFIG_1, ERRH_LED_PWM_CONFIG_2,
                                     ERRH_LED_PWM_CONFIG_3};
// Blinking: one cycle is ten blink-timer interrupts, split into an on and an off phase by the
// duty, so the timer interrupts ten times per second per hertz.
constexpr float MaxBlinkHz = 1.0f;
constexpr int8_t IrqsPerCycle = 10;
constexpr uint32_t BlinkPeriodCounts = 32768;
constexpr uint32_t MaxPrescaler = 0xFFFF;

// Keeps the blink interrupt out while the main loop changes the LED.
class BlinkIrqMask {
public:
    BlinkIrqMask() : m_bWasEnabled(HAL_NVIC_GetEnableIRQ(TIM4_IRQn) != 0) {
        if (m_bWasEnabled) HAL_NVIC_DisableIRQ(TIM4_IRQn);
    }
    ~BlinkIrqMask() {
        if (m_bWasEnabled) HAL_NVIC_EnableIRQ(TIM4_IRQn);
    }
    BlinkIrqMask(BlinkIrqMask const&) = delete;
    BlinkIrqMask& operator=(BlinkIrqMask const&) = delete;

private:
    bool m_bWasEnabled;
};

void stopChannels() {
    for (int i = 0; i < 3; ++i) {
        if (HAL_TIM_PWM_Stop(LED::m_TimPwmHandle, Channels[i]) != HAL_OK) {
            _Error_Handler(StopErrors[i]);
        }
    }
}

void startChannels() {
    for (int i = 0; i < 3; ++i) {
        if (HAL_TIM_PWM_Start(LED::m_TimPwmHandle, Channels[i]) != HAL_OK) {
            _Error_Handler(StartErrors[i]);
        }
    }
}

}  // namespace

// floor(32767 * (i / 255)^(1 / 0.33)): dark up to 8, a duty of one half at full intensity.
const uint16_t LED::pwmTable[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2,
    3, 3, 4, 6, 7, 8, 10, 12, 14, 16, 19, 22,
    25, 28, 32, 36, 40, 45, 50, 55, 60, 66, 73, 79,
    86, 94, 102, 110, 119, 128, 138, 148, 159, 170, 182, 194,
    207, 221, 235, 249, 264, 280, 296, 313, 331, 349, 368, 388,
    408, 429, 451, 473, 496, 520, 545, 570, 596, 623, 651, 680,
    709, 740, 771, 803, 836, 870, 904, 940, 976, 1014, 1052, 1092,
    1132, 1173, 1216, 1259, 1303, 1349, 1395, 1443, 1491, 1541, 1592, 1644,
    1697, 1751, 1806, 1863, 1920, 1979, 2039, 2100, 2163, 2226, 2291, 2357,
    2425, 2494, 2564, 2635, 2707, 2781, 2857, 2933, 3011, 3091, 3171, 3254,
    3337, 3422, 3509, 3596, 3686, 3777, 3869, 3963, 4058, 4155, 4253, 4353,
    4455, 4558, 4662, 4769, 4877, 4986, 5097, 5210, 5324, 5440, 5558, 5678,
    5799, 5922, 6046, 6173, 6301, 6431, 6563, 6696, 6831, 6968, 7107, 7248,
    7391, 7535, 7682, 7830, 7980, 8132, 8286, 8442, 8600, 8760, 8922, 9086,
    9252, 9420, 9590, 9762, 9936, 10112, 10290, 10470, 10653, 10837, 11024, 11212,
    11403, 11596, 11792, 11989, 12189, 12391, 12595, 12801, 13010, 13220, 13433, 13649,
    13867, 14087, 14309, 14534, 14761, 14990, 15222, 15456, 15693, 15932, 16173, 16417,
    16663, 16912, 17163, 17417, 17673, 17932, 18193, 18457, 18723, 18992, 19264, 19538,
    19814, 20094, 20376, 20660, 20947, 21237, 21530, 21825, 22123, 22424, 22727, 23033,
    23342, 23654, 23968, 24285, 24605, 24928, 25254, 25582, 25913, 26248, 26585, 26925,
    27267, 27613, 27962, 28313, 28668, 29026, 29386, 29750, 30116, 30486, 30858, 31234,
    31612, 31994, 32379, 32767,
};

LedState LED::m_State;
LedState LED::m_CachedState;
uint32_t LED::m_nPulseCycles = 0;
int8_t LED::m_nIRQs = 0;
int8_t LED::m_nOnIRQs = 0;
int8_t LED::m_nOffIRQs = 0;
bool LED::m_bOnState = true;
TIM_HandleTypeDef* LED::m_TimPwmHandle = &htim3;
TIM_HandleTypeDef* LED::m_TimBlinkHandle = &htim4;
bool LED::m_bBlinkTimerSetUp = false;

void LED::Init() {
    m_TimPwmHandle = &htim3;
    m_TimBlinkHandle = &htim4;
    m_TimPwmHandle->Instance = TIM3;
    m_TimPwmHandle->Init.Prescaler = SystemCoreClock / PwmClockHz - 1;
    m_TimPwmHandle->Init.CounterMode = TIM_COUNTERMODE_UP;
    m_TimPwmHandle->Init.Period = 0xFFFF;
    m_TimPwmHandle->Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    m_TimPwmHandle->Init.RepetitionCounter = 0;
    m_TimPwmHandle->Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    if (HAL_TIM_PWM_Init(m_TimPwmHandle) != HAL_OK) _Error_Handler(ERRH_LED_PWM_INIT);
    HAL_NVIC_SetPriority(TIM4_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM4_IRQn);
    SetColor(10, 10, 10);
    SetFrequency(0, 50);
}

void LED::SetColor(unsigned char r, unsigned char g, unsigned char b) {
    BlinkIrqMask guard;
    // A running pulse sequence shows the new colour once it has ended.
    LedState& target = m_nPulseCycles != 0 ? m_CachedState : m_State;
    target.red = r;
    target.green = g;
    target.blue = b;
    if (m_nPulseCycles == 0) SubSetColor();
}

void LED::SetFrequency(float frequency, unsigned char duty) {
    BlinkIrqMask guard;
    LedState& target = m_nPulseCycles != 0 ? m_CachedState : m_State;
    target.frequency = frequency;
    target.duty = duty;
    if (m_nPulseCycles == 0) SubSetFrequency();
}

void LED::SubSetColor() {
    stopChannels();
    const uint8_t levels[3] = {m_State.red, m_State.green, m_State.blue};
    for (int i = 0; i < 3; ++i) {
        TIM_OC_InitTypeDef oc;
        oc.OCMode = TIM_OCMODE_PWM1;
        oc.Pulse = pwmTable[levels[i]];
        oc.OCPolarity = TIM_OCPOLARITY_HIGH;
        oc.OCFastMode = TIM_OCFAST_DISABLE;
        if (HAL_TIM_PWM_ConfigChannel(m_TimPwmHandle, &oc, Channels[i]) != HAL_OK) {
            _Error_Handler(ConfigErrors[i]);
        }
    }
    // In the off phase of a blink the channels stay stopped until the on phase.
    if (m_bOnState) startChannels();
}

void LED::SubSetFrequency() {
    if (m_bBlinkTimerSetUp && HAL_TIM_Base_Stop(m_TimBlinkHandle) != HAL_OK) {
        _Error_Handler(ERRH_LED_BLINK_22);
    }
    float frequency = m_State.frequency;
    if (!(frequency > 0.0f)) {
        // Steady light; a blink stopped in its off phase lights up again.
        if (!m_bOnState) {
            m_bOnState = true;
            startChannels();
        }
        return;
    }
    frequency = std::min(frequency, MaxBlinkHz);
    m_nOnIRQs = static_cast<int8_t>(std::clamp<int>(m_State.duty / 10, 1, IrqsPerCycle - 1));
    m_nOffIRQs = static_cast<int8_t>(IrqsPerCycle - m_nOnIRQs);
    m_nIRQs = m_nOnIRQs;
    if (!m_bOnState) {
        m_bOnState = true;
        startChannels();
    }
    double divider = static_cast<double>(SystemCoreClock) /
                     (static_cast<double>(BlinkPeriodCounts) * IrqsPerCycle * frequency);
    uint32_t prescaler =
        static_cast<uint32_t>(std::clamp(divider - 1.0, 0.0, static_cast<double>(MaxPrescaler)));
    m_TimBlinkHandle->Instance = TIM4;
    m_TimBlinkHandle->Init.Prescaler = prescaler;
    m_TimBlinkHandle->Init.CounterMode = TIM_COUNTERMODE_UP;
    m_TimBlinkHandle->Init.Period = BlinkPeriodCounts - 1;
    m_TimBlinkHandle->Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    m_TimBlinkHandle->Init.RepetitionCounter = 0;
    m_TimBlinkHandle->Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    if (HAL_TIM_Base_Init(m_TimBlinkHandle) != HAL_OK) _Error_Handler(ERRH_LED_BLINK_23);
    m_bBlinkTimerSetUp = true;
    if (HAL_TIM_Base_Start_IT(m_TimBlinkHandle) != HAL_OK) _Error_Handler(ERRH_LED_BLINK_24);
}

void LedInit() { LED::Init(); }

void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    if (htim != LED::m_TimBlinkHandle || !(LED::m_State.frequency > 0.0f)) return;
    if (--LED::m_nIRQs > 0) return;
    if (LED::m_bOnState) {
        LED::m_bOnState = false;
        stopChannels();
        LED::m_nIRQs = LED::m_nOffIRQs;
        return;
    }
    if (LED::m_nPulseCycles != 0 && --LED::m_nPulseCycles == 0) {
        // The sequence is over: back to the state it interrupted.
        LED::m_State = LED::m_CachedState;
        LED::m_bOnState = true;
        LED::SubSetColor();
        LED::SubSetFrequency();
        return;
    }
    LED::m_bOnState = true;
    startChannels();
    LED::m_nIRQs = LED::m_nOnIRQs;
}

extern "C" void TIM4_IRQHandler(void) { HAL_TIM_IRQHandler(&htim4); }
