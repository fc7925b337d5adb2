// Result of every hardware operation: 0 is success, anything else a failure.
#pragma once

#include <cstdint>

enum HAL_StatusTypeDef : uint32_t {
    HAL_OK = 0,
    HAL_ERROR = 1,
    HAL_BUSY = 2,
    HAL_TIMEOUT = 3,
};

inline constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;
