// The status LED: three TIM3 PWM channels through a perceptual brightness table, and optional
// blinking timed by TIM4.
#include "Led.h"

#include <algorithm>

#include "Hal/CriticalSection.h"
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
// What the LED shows from start until the main loop's breathing takes over: a dim white, steady.
constexpr unsigned char StartIntensity = 10;
constexpr unsigned char StartDutyPercent = 50;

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

// Perceptual brightness: round(32767 * (i / 255)^3), dark up to 8, with the calibrated points
// 9 -> 1, 50 -> 235, 128 -> 4058, 200 -> 15693 kept exactly; a duty of one half at full intensity.
const uint16_t LED::pwmTable[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3,
    3, 4, 5, 7, 8, 10, 12, 14, 16, 18, 21, 24,
    27, 31, 35, 39, 43, 48, 53, 59, 65, 71, 78, 85,
    92, 100, 108, 117, 126, 136, 146, 157, 168, 180, 192, 205,
    219, 232, 235, 262, 278, 294, 311, 329, 347, 366, 386, 406,
    427, 449, 471, 494, 518, 543, 568, 594, 621, 649, 678, 707,
    738, 769, 801, 834, 867, 902, 938, 974, 1012, 1050, 1090, 1130,
    1171, 1214, 1257, 1301, 1347, 1393, 1441, 1489, 1539, 1590, 1641, 1694,
    1748, 1804, 1860, 1917, 1976, 2036, 2097, 2159, 2223, 2288, 2354, 2421,
    2489, 2559, 2630, 2703, 2776, 2851, 2928, 3005, 3085, 3165, 3247, 3330,
    3415, 3501, 3588, 3677, 3768, 3860, 3953, 4048, 4058, 4242, 4342, 4443,
    4545, 4649, 4755, 4862, 4971, 5081, 5193, 5307, 5423, 5540, 5658, 5779,
    5901, 6024, 6150, 6277, 6406, 6537, 6669, 6804, 6940, 7078, 7217, 7359,
    7502, 7647, 7794, 7943, 8094, 8247, 8402, 8558, 8717, 8877, 9039, 9204,
    9370, 9538, 9709, 9881, 10055, 10232, 10410, 10591, 10773, 10958, 11145, 11334,
    11525, 11718, 11913, 12111, 12310, 12512, 12716, 12922, 13131, 13341, 13554, 13769,
    13987, 14207, 14429, 14653, 14879, 15108, 15340, 15573, 15693, 16047, 16288, 16531,
    16777, 17025, 17275, 17528, 17783, 18041, 18301, 18564, 18829, 19097, 19367, 19640,
    19915, 20193, 20473, 20756, 21042, 21330, 21621, 21914, 22211, 22509, 22811, 23115,
    23422, 23731, 24044, 24359, 24676, 24997, 25320, 25646, 25975, 26306, 26641, 26978,
    27318, 27661, 28007, 28355, 28707, 29061, 29419, 29779, 30142, 30508, 30877, 31249,
    31624, 32002, 32383, 32767,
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
    SetColor(StartIntensity, StartIntensity, StartIntensity);
    SetFrequency(0, StartDutyPercent);
}

void LED::SetColor(unsigned char r, unsigned char g, unsigned char b) {
    CriticalSection guard(TIM4_IRQn);  // keeps the blink interrupt out while the LED changes
    // A running pulse sequence shows the new colour once it has ended.
    LedState& target = m_nPulseCycles != 0 ? m_CachedState : m_State;
    target.red = r;
    target.green = g;
    target.blue = b;
    if (m_nPulseCycles == 0) SubSetColor();
}

void LED::SetFrequency(float frequency, unsigned char duty) {
    CriticalSection guard(TIM4_IRQn);  // keeps the blink interrupt out while the LED changes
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
