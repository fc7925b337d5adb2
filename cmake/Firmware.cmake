# The firmware sources and the simulated chip as libraries, in a plain and a sanitizer variant.

set(TESSARIN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# Everything that is flashed: the command engine, the application, the USB device, and the
# platform seam's portable parts. Platform/Native and Platform/Stm32f446 are the two backends.
file(GLOB TESSARIN_FIRMWARE_SOURCES CONFIGURE_DEPENDS
  ${TESSARIN_ROOT}/Core/Src/*.cpp
  ${TESSARIN_ROOT}/Core/Src/ScpiParser/*.cpp
  ${TESSARIN_ROOT}/USB_DEVICE/*.cpp
  ${TESSARIN_ROOT}/Platform/UsbDevice/*.cpp)
# The target's entry point is not part of the library the simulator and tests link.
list(FILTER TESSARIN_FIRMWARE_SOURCES EXCLUDE REGEX "/Core/Src/main\\.cpp$")

# Platform/Native in three rooms: chip (the simulated STM32F446 and its peripherals, in the
# firmware's process), usb (the simulated bus: its wire, the controller at the device end, the
# host end), board (the board seen from outside and the supervisor that runs the firmware).
file(GLOB TESSARIN_NATIVE_SOURCES CONFIGURE_DEPENDS
  ${TESSARIN_ROOT}/Platform/Native/chip/*.cpp
  ${TESSARIN_ROOT}/Platform/Native/usb/*.cpp
  ${TESSARIN_ROOT}/Platform/Native/board/*.cpp)
list(FILTER TESSARIN_NATIVE_SOURCES EXCLUDE REGEX "/FirmwareBoardEntry\\.cpp$")

# Each library exports its own include folders and reaches the others only through what it links,
# so that an include pointing up does not compile. The firmware's three folders share one list:
# scripts/check-includes.py (a unit test) keeps their includes pointing down.
set(TESSARIN_FIRMWARE_INCLUDES
  ${TESSARIN_ROOT}/Core/Src
  ${TESSARIN_ROOT}/USB_DEVICE
  ${TESSARIN_ROOT}/Platform/UsbDevice)

# The seam's declarations (Platform/Hal): the operations the firmware calls, and the handlers and
# callbacks a platform calls that the firmware defines. Headers only.
add_library(tessarin_hal INTERFACE)
target_include_directories(tessarin_hal INTERFACE ${TESSARIN_ROOT}/Platform/Hal/include)
# The board's wiring, which the firmware and the simulated board both read.
add_library(tessarin_board INTERFACE)
target_include_directories(tessarin_board INTERFACE ${TESSARIN_ROOT}/Platform/Board)
target_link_libraries(tessarin_board INTERFACE tessarin_hal)

set(TESSARIN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
set(TESSARIN_FIRMWARE_FLAGS -fno-exceptions -fno-rtti)
set(TESSARIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)

# tessarin_add_firmware(<suffix> [SANITIZE]) defines tessarin_firmware<suffix> (over the seam),
# tessarin_native<suffix> (the simulated chip, below the seam), tessarin_simulated<suffix> (the
# two linked together, for a program that runs the firmware on the simulated chip) and
# tessarin_main<suffix>.
function(tessarin_add_firmware suffix)
  cmake_parse_arguments(ARG "SANITIZE" "" "" ${ARGN})
  add_library(tessarin_firmware${suffix} STATIC ${TESSARIN_FIRMWARE_SOURCES})
  target_include_directories(tessarin_firmware${suffix} PUBLIC ${TESSARIN_FIRMWARE_INCLUDES})
  target_link_libraries(tessarin_firmware${suffix} PUBLIC tessarin_hal tessarin_board)
  # Firmware sources: no exceptions, no RTTI. Their users (tests, simulator) share the no-RTTI
  # ABI because they derive from firmware interfaces.
  target_compile_options(tessarin_firmware${suffix} PRIVATE ${TESSARIN_WARNINGS}
    ${TESSARIN_FIRMWARE_FLAGS} INTERFACE -fno-rtti)
  # The build settings (cmake/Settings.cmake); public, so that the tests expect what was built.
  target_compile_definitions(tessarin_firmware${suffix} PUBLIC ${TESSARIN_FIRMWARE_DEFINITIONS})

  add_library(tessarin_native${suffix} STATIC ${TESSARIN_NATIVE_SOURCES})
  target_include_directories(tessarin_native${suffix} PUBLIC ${TESSARIN_ROOT}/Platform/Native)
  target_link_libraries(tessarin_native${suffix} PUBLIC tessarin_hal tessarin_board)
  # The simulated flash carries an image record of this build.
  target_compile_definitions(tessarin_native${suffix} PRIVATE ${TESSARIN_FIRMWARE_DEFINITIONS})
  target_compile_options(tessarin_native${suffix} PRIVATE ${TESSARIN_WARNINGS} -fno-rtti
    INTERFACE -fno-rtti)

  # The firmware calls the chip's operations and the chip calls what the seam declares the
  # firmware to define (interrupt handlers, controller callbacks): one link group, so that each
  # library is searched again for what the other one needs, and neither names the other.
  add_library(tessarin_simulated${suffix} INTERFACE)
  target_link_libraries(tessarin_simulated${suffix} INTERFACE
    "$<LINK_GROUP:RESCAN,tessarin_firmware${suffix},tessarin_native${suffix}>")

  # The firmware's entry (main, renamed so that a board child can call it) and its board entry
  # "firmware", linked as objects into every program that runs the whole firmware: a static
  # library would drop the entry's self-registration.
  add_library(tessarin_main${suffix} OBJECT ${TESSARIN_ROOT}/Core/Src/main.cpp
    ${TESSARIN_ROOT}/Platform/Native/board/FirmwareBoardEntry.cpp)
  target_compile_definitions(tessarin_main${suffix} PRIVATE main=tessarinMain
    ${TESSARIN_FIRMWARE_DEFINITIONS})
  target_compile_options(tessarin_main${suffix} PRIVATE ${TESSARIN_WARNINGS}
    ${TESSARIN_FIRMWARE_FLAGS})
  target_link_libraries(tessarin_main${suffix} PUBLIC tessarin_simulated${suffix})

  if(ARG_SANITIZE)
    foreach(lib tessarin_firmware${suffix} tessarin_native${suffix} tessarin_main${suffix})
      target_compile_options(${lib} PUBLIC ${TESSARIN_SANITIZER_FLAGS})
      target_link_options(${lib} PUBLIC ${TESSARIN_SANITIZER_FLAGS})
    endforeach()
  endif()
endfunction()

tessarin_add_firmware("")
if(TESSARIN_SANITIZERS AND TESSARIN_TESTS)
  tessarin_add_firmware("_asan" SANITIZE)
endif()
