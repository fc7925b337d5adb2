// Makes a main-loop operation on state that an interrupt also enters act as a whole, by masking
// that interrupt (by default the USB interrupt) for the lifetime of the object. Nests: the outer
// state is restored.
#pragma once

#include "Hal/Nvic.h"

class CriticalSection {
public:
    explicit CriticalSection(IRQn_Type irq = OTG_FS_IRQn)
        : m_irq(irq), m_bWasEnabled(HAL_NVIC_GetEnableIRQ(irq) != 0) {
        if (m_bWasEnabled) HAL_NVIC_DisableIRQ(m_irq);
    }
    ~CriticalSection() {
        if (m_bWasEnabled) HAL_NVIC_EnableIRQ(m_irq);
    }
    CriticalSection(CriticalSection const&) = delete;
    CriticalSection& operator=(CriticalSection const&) = delete;

private:
    IRQn_Type m_irq;
    bool m_bWasEnabled;
};
