# Cross toolchain for the STM32F446 (Cortex-M4F, hard float): Debian's gcc-arm-none-eabi with
# newlib. Used by the target image's own build tree.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy of the cross toolchain")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size of the cross toolchain")

# Test programs of the compiler checks cannot run here; a library is enough to prove it works.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TESSARIN_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
set(CMAKE_C_FLAGS_INIT "${TESSARIN_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TESSARIN_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${TESSARIN_CPU_FLAGS}")
# newlib-nano; our own start-up code instead of the C library's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TESSARIN_CPU_FLAGS} --specs=nano.specs -nostartfiles")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
