# The target image: the firmware sources (the same ones the simulator builds) with the
# STM32F446 platform, linked into tessarin.elf, .bin, .hex and a map file.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  message(FATAL_ERROR "the target image needs -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake")
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel)
endif()

set(TESSARIN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

file(GLOB TESSARIN_TARGET_SOURCES CONFIGURE_DEPENDS
  ${TESSARIN_ROOT}/Core/Src/*.cpp
  ${TESSARIN_ROOT}/Core/Src/ScpiParser/*.cpp
  ${TESSARIN_ROOT}/USB_DEVICE/*.cpp
  ${TESSARIN_ROOT}/Platform/UsbDevice/*.cpp
  ${TESSARIN_ROOT}/Platform/Stm32f446/*.cpp)
set(TESSARIN_LINKER_SCRIPT ${TESSARIN_ROOT}/Platform/Stm32f446/stm32f446.ld)

# -fstack-usage and -fcallgraph-info give each object's frames and calls (.su, .ci) for the
# worst-case stack depth of the size report; they change no code.
set(TESSARIN_TARGET_COMPILE_OPTIONS -Os -g -ffunction-sections -fdata-sections
  -fstack-usage -fcallgraph-info=su
  -fno-exceptions -fno-rtti -fno-unwind-tables -fno-asynchronous-unwind-tables
  -Wall -Wextra -Wno-unused-parameter -Wno-psabi -Werror=return-type)
set(TESSARIN_TARGET_LINK_OPTIONS -T${TESSARIN_LINKER_SCRIPT} -Wl,--gc-sections
  -Wl,--print-memory-usage -Wl,--no-warn-rwx-segments)
# newlib-nano's printf without its floating-point part (the trace composes its time stamps
# itself); tests/target/check_image.py fails the size check when decimal conversion comes back.

# One executable from the object files themselves: an archive would not let the firmware's
# interrupt handlers replace the start-up code's weak defaults.
function(tessarin_target_executable name)
  add_executable(${name} ${TESSARIN_TARGET_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${TESSARIN_LINKER_SCRIPT})
  target_include_directories(${name} PRIVATE
    ${TESSARIN_ROOT}/Core/Src
    ${TESSARIN_ROOT}/Platform/Hal/include
    ${TESSARIN_ROOT}/Platform/Board
    ${TESSARIN_ROOT}/Platform/UsbDevice
    ${TESSARIN_ROOT}/USB_DEVICE)
  target_compile_definitions(${name} PRIVATE ${TESSARIN_FIRMWARE_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${TESSARIN_TARGET_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE ${TESSARIN_TARGET_LINK_OPTIONS}
    -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map)
endfunction()

tessarin_target_executable(tessarin)
# The image record's length and CRC go into the .elf, then .bin and .hex come from it: all three
# carry the same record (scripts/image-record.py, host/tessarin/image.py).
add_custom_command(TARGET tessarin POST_BUILD
  COMMAND /usr/bin/python3 ${TESSARIN_ROOT}/scripts/image-record.py finish ${CMAKE_OBJCOPY}
    $<TARGET_FILE:tessarin>
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/tessarin.bin ${CMAKE_BINARY_DIR}/tessarin.hex
  COMMENT "image record; tessarin.bin and tessarin.hex")

# The trace's time stamps against newlib-nano's floating-point printf, on the core itself: the
# fixed-point text with the firmware's start-up code in an image of its own, which qemu runs
# (target.time_stamps). Only this check links the floating-point printf.
add_executable(time-stamp-check
  ${TESSARIN_ROOT}/tests/target/time_stamp_check.cpp
  ${TESSARIN_ROOT}/Core/Src/TraceTimeStamp.cpp
  ${TESSARIN_ROOT}/Platform/Stm32f446/Startup.cpp
  ${TESSARIN_ROOT}/Platform/Stm32f446/StackGuard.cpp
  ${TESSARIN_ROOT}/Platform/Stm32f446/Syscalls.cpp)
set_target_properties(time-stamp-check PROPERTIES SUFFIX ".elf"
  LINK_DEPENDS ${TESSARIN_LINKER_SCRIPT})
target_include_directories(time-stamp-check PRIVATE
  ${TESSARIN_ROOT}/Core/Src ${TESSARIN_ROOT}/Platform/Hal/include)
target_compile_options(time-stamp-check PRIVATE ${TESSARIN_TARGET_COMPILE_OPTIONS})
target_link_options(time-stamp-check PRIVATE ${TESSARIN_TARGET_LINK_OPTIONS} -u _printf_float)

