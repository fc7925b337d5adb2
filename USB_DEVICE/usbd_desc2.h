// Device and string descriptors of the composite device.
#pragma once

#include <cstdint>

#include "usbd_def.h"

inline constexpr uint8_t USB_LEN_DEV_DESC = 0x12;
inline constexpr uint8_t USB_LEN_LANGID_STR_DESC = 0x04;
inline constexpr uint16_t USB_SIZ_STRING_SERIAL = 26;
inline constexpr uint16_t USBD_STR_DESC_SIZE = 512;

inline constexpr const char* USBD_MANUFACTURER_STRING = "Quillmark";
inline constexpr const char* USBD_PRODUCT_STRING_FS = "TESSARIN";
inline constexpr const char* USBD_CONFIGURATION_STRING_FS = "Standard Config";
inline constexpr const char* USBD_INTERFACE_STRING_USBTMC = "USBTMC Interface";

// The table given to the device core, in its callback order.
extern USBD_DescriptorsTypeDef FS_DescComposite;
// Shared buffer of the text strings, and the serial number's own descriptor.
extern uint8_t USBD_StrDesc[USBD_STR_DESC_SIZE];
extern uint8_t USBD_StringSerial[USB_SIZ_STRING_SERIAL];

uint8_t* USBD_FS_DeviceDescriptor(USBD_SpeedTypeDef speed, uint16_t* length);
uint8_t* USBD_FS_LangIDStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length);
uint8_t* USBD_FS_ManufacturerStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length);
uint8_t* USBD_FS_ProductStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length);
// Built from GetSerialNo at every request.
uint8_t* USBD_FS_SerialStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length);
uint8_t* USBD_FS_ConfigStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length);
uint8_t* USBD_FS_InterfaceStrDescriptorUsbtmc(USBD_SpeedTypeDef speed, uint16_t* length);
