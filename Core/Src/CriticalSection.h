// Makes a main-loop operation on state that the USB interrupt also enters act as a whole, by
// masking the USB interrupt for the lifetime of the object. Nests: the outer state is restored.
#pragma once

#include "Hal/Nvic.h"

class CriticalSection {
public:
    CriticalSection() : m_bWasEnabled(HAL_NVIC_GetEnableIRQ(OTG_FS_IRQn) != 0) {
        if (m_bWasEnabled) HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    }
    ~CriticalSection() {
        if (m_bWasEnabled) HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    }
    CriticalSection(CriticalSection const&) = delete;
    CriticalSection& operator=(CriticalSection const&) = delete;

private:
    bool m_bWasEnabled;
};
