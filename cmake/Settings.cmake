# The build settings, in one place: the simulator build, the target image and the cross-compile
# check all take them from here. Included before project(), which takes the version.
#
# Run as a script (cmake -DOUT=<file> -P cmake/Settings.cmake), it writes the compiler's -D
# options for the firmware sources into <file>, for builds outside CMake.

# The version: one plain file, which the host package reads too (setuptools only reads inside
# host/). The setting, when given, builds the firmware with another one (the tests follow it).
set(TESSARIN_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/../host/tessarin/VERSION)
set(TESSARIN_VERSION "" CACHE STRING "Firmware version MAJOR.MINOR.PATCH (empty: host/tessarin/VERSION)")
if(TESSARIN_VERSION STREQUAL "")
  file(STRINGS ${TESSARIN_VERSION_FILE} TESSARIN_VERSION LIMIT_COUNT 1)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSARIN_VERSION_FILE})
  endif()
endif()
# Plain decimal numbers: the firmware writes them as the build gives them, the tests as numbers.
if(NOT TESSARIN_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "TESSARIN_VERSION '${TESSARIN_VERSION}' is not MAJOR.MINOR.PATCH")
endif()
set(TESSARIN_VERSION_MAJOR ${CMAKE_MATCH_1})
set(TESSARIN_VERSION_MINOR ${CMAKE_MATCH_2})
set(TESSARIN_VERSION_PATCH ${CMAKE_MATCH_3})

# Settings (cache variables; README "Build settings").
set(TESSARIN_SERVICE_UNLOCK_CODE 7085 CACHE STRING "Code that SERVice:UNLock compares with")
# USB identity: a pair of the pid.codes test range until the product has its own.
set(TESSARIN_USB_VID 0x1209 CACHE STRING "USB vendor id of the device descriptor")
set(TESSARIN_USB_PID 0x0001 CACHE STRING "USB product id of the device descriptor")

# Compiled into the firmware (both builds) and seen by the tests, which expect the same values.
set(TESSARIN_FIRMWARE_DEFINITIONS
  TESSARIN_SERVICE_UNLOCK_CODE=${TESSARIN_SERVICE_UNLOCK_CODE}
  TESSARIN_USB_VID=${TESSARIN_USB_VID}
  TESSARIN_USB_PID=${TESSARIN_USB_PID}
  TESSARIN_VERSION_MAJOR=${TESSARIN_VERSION_MAJOR}
  TESSARIN_VERSION_MINOR=${TESSARIN_VERSION_MINOR}
  TESSARIN_VERSION_PATCH=${TESSARIN_VERSION_PATCH})

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT OUT)
    message(FATAL_ERROR "usage: cmake -DOUT=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  list(TRANSFORM TESSARIN_FIRMWARE_DEFINITIONS PREPEND -D)
  list(JOIN TESSARIN_FIRMWARE_DEFINITIONS " " options)
  file(WRITE ${OUT} "${options}\n")
endif()
