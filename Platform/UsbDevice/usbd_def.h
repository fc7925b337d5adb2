// Types of the USB device core: result codes, states, the class and descriptor tables, and the
// device handle that the core, the classes and the port layer share.
#pragma once

#include <cstdint>

#include "usbd_setup.h"

// Results of the core, the classes and the port layer.
enum USBD_StatusTypeDef : uint8_t {
    USBD_OK = 0,
    USBD_BUSY = 1,
    USBD_EMEM = 2,
    USBD_FAIL = 3,
};

enum USBD_SpeedTypeDef : uint8_t {
    USBD_SPEED_HIGH = 0,
    USBD_SPEED_FULL = 1,
    USBD_SPEED_LOW = 2,
};

// Device states (dev_state). Classes test for USBD_STATE_CONFIGURED.
inline constexpr uint8_t USBD_STATE_DEFAULT = 1;
inline constexpr uint8_t USBD_STATE_ADDRESSED = 2;
inline constexpr uint8_t USBD_STATE_CONFIGURED = 3;
inline constexpr uint8_t USBD_STATE_SUSPENDED = 4;

// Where endpoint 0 is within a control transfer (ep0_state).
inline constexpr uint8_t USBD_EP0_IDLE = 0;
inline constexpr uint8_t USBD_EP0_SETUP = 1;
inline constexpr uint8_t USBD_EP0_DATA_IN = 2;
inline constexpr uint8_t USBD_EP0_DATA_OUT = 3;
inline constexpr uint8_t USBD_EP0_STATUS_IN = 4;
inline constexpr uint8_t USBD_EP0_STATUS_OUT = 5;
inline constexpr uint8_t USBD_EP0_STALL = 6;

// bmRequestType fields.
inline constexpr uint8_t USB_REQ_DIR_IN = 0x80;
inline constexpr uint8_t USB_REQ_TYPE_MASK = 0x60;
inline constexpr uint8_t USB_REQ_TYPE_STANDARD = 0x00;
inline constexpr uint8_t USB_REQ_TYPE_CLASS = 0x20;
inline constexpr uint8_t USB_REQ_TYPE_VENDOR = 0x40;
inline constexpr uint8_t USB_REQ_RECIPIENT_MASK = 0x1F;
inline constexpr uint8_t USB_REQ_RECIPIENT_DEVICE = 0x00;
inline constexpr uint8_t USB_REQ_RECIPIENT_INTERFACE = 0x01;
inline constexpr uint8_t USB_REQ_RECIPIENT_ENDPOINT = 0x02;

// Standard requests.
inline constexpr uint8_t USB_REQ_GET_STATUS = 0x00;
inline constexpr uint8_t USB_REQ_CLEAR_FEATURE = 0x01;
inline constexpr uint8_t USB_REQ_SET_FEATURE = 0x03;
inline constexpr uint8_t USB_REQ_SET_ADDRESS = 0x05;
inline constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 0x06;
inline constexpr uint8_t USB_REQ_SET_DESCRIPTOR = 0x07;
inline constexpr uint8_t USB_REQ_GET_CONFIGURATION = 0x08;
inline constexpr uint8_t USB_REQ_SET_CONFIGURATION = 0x09;
inline constexpr uint8_t USB_REQ_GET_INTERFACE = 0x0A;
inline constexpr uint8_t USB_REQ_SET_INTERFACE = 0x0B;
inline constexpr uint8_t USB_REQ_SYNCH_FRAME = 0x0C;

// Descriptor types.
inline constexpr uint8_t USB_DESC_TYPE_DEVICE = 0x01;
inline constexpr uint8_t USB_DESC_TYPE_CONFIGURATION = 0x02;
inline constexpr uint8_t USB_DESC_TYPE_STRING = 0x03;
inline constexpr uint8_t USB_DESC_TYPE_INTERFACE = 0x04;
inline constexpr uint8_t USB_DESC_TYPE_ENDPOINT = 0x05;
inline constexpr uint8_t USB_DESC_TYPE_DEVICE_QUALIFIER = 0x06;
inline constexpr uint8_t USB_DESC_TYPE_OTHER_SPEED_CONFIGURATION = 0x07;

// String descriptor indices the core asks the descriptor table for.
inline constexpr uint8_t USBD_IDX_LANGID_STR = 0;
inline constexpr uint8_t USBD_IDX_MFC_STR = 1;
inline constexpr uint8_t USBD_IDX_PRODUCT_STR = 2;
inline constexpr uint8_t USBD_IDX_SERIAL_STR = 3;
inline constexpr uint8_t USBD_IDX_CONFIG_STR = 4;
inline constexpr uint8_t USBD_IDX_INTERFACE_STR = 5;

// Feature selectors.
inline constexpr uint16_t USB_FEATURE_EP_HALT = 0;
inline constexpr uint16_t USB_FEATURE_REMOTE_WAKEUP = 1;

// Endpoint types (bmAttributes), as the port layer opens them.
inline constexpr uint8_t USBD_EP_TYPE_CTRL = 0;
inline constexpr uint8_t USBD_EP_TYPE_ISOC = 1;
inline constexpr uint8_t USBD_EP_TYPE_BULK = 2;
inline constexpr uint8_t USBD_EP_TYPE_INTR = 3;

inline constexpr uint16_t USB_FS_MAX_PACKET_SIZE = 64;
inline constexpr uint16_t USB_HS_MAX_PACKET_SIZE = 512;
inline constexpr uint8_t USB_MAX_EP0_SIZE = 64;

// Endpoint numbers the handle keeps bookkeeping for (the controller has 6 of each direction).
inline constexpr uint8_t USBD_MAX_ENDPOINTS = 16;
// Class state slots of the handle: one per function of a composite device.
inline constexpr uint8_t USBD_MAX_CLASS_SLOTS = 2;
inline constexpr uint8_t USBD_MAX_STR_DESC_SIZ = 255;

inline constexpr uint8_t LOBYTE(uint16_t x) { return static_cast<uint8_t>(x & 0xFFu); }
inline constexpr uint8_t HIBYTE(uint16_t x) { return static_cast<uint8_t>((x >> 8) & 0xFFu); }

// One class (or a composite of classes) as the core sees it. Empty slots are nullptr.
struct USBD_ClassTypeDef {
    uint8_t (*Init)(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
    uint8_t (*DeInit)(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
    // Class and vendor requests to an interface or endpoint, and standard requests to an
    // interface. A result other than USBD_OK stalls endpoint 0.
    uint8_t (*Setup)(USBD_HandleTypeDef* pdev, usb_setup_req* req);
    uint8_t (*EP0_TxSent)(USBD_HandleTypeDef* pdev);
    // The data stage of a control-OUT request the class prepared has arrived.
    uint8_t (*EP0_RxReady)(USBD_HandleTypeDef* pdev);
    // A transfer on a non-zero endpoint completed; epnum without direction bit.
    uint8_t (*DataIn)(USBD_HandleTypeDef* pdev, uint8_t epnum);
    uint8_t (*DataOut)(USBD_HandleTypeDef* pdev, uint8_t epnum);
    uint8_t (*SOF)(USBD_HandleTypeDef* pdev);
    uint8_t (*IsoINIncomplete)(USBD_HandleTypeDef* pdev, uint8_t epnum);
    uint8_t (*IsoOUTIncomplete)(USBD_HandleTypeDef* pdev, uint8_t epnum);
    uint8_t* (*GetHSConfigDescriptor)(uint16_t* length);
    uint8_t* (*GetFSConfigDescriptor)(uint16_t* length);
    uint8_t* (*GetOtherSpeedConfigDescriptor)(uint16_t* length);
    uint8_t* (*GetDeviceQualifierDescriptor)(uint16_t* length);
    // A slot of our own behind the usual ones: the core took back the IN transfer on a
    // non-zero endpoint (its halt was set, or cleared), so no completion comes for it and the
    // endpoint is free. epnum without direction bit.
    uint8_t (*DataInTakenBack)(USBD_HandleTypeDef* pdev, uint8_t epnum);
};

// Descriptor callbacks: each returns its descriptor and stores its length.
struct USBD_DescriptorsTypeDef {
    uint8_t* (*GetDeviceDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
    uint8_t* (*GetLangIDStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
    uint8_t* (*GetManufacturerStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
    uint8_t* (*GetProductStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
    uint8_t* (*GetSerialStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
    uint8_t* (*GetConfigurationStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
    uint8_t* (*GetInterfaceStrDescriptor)(USBD_SpeedTypeDef speed, uint16_t* length);
};

// Bookkeeping of one endpoint direction.
struct USBD_EndpointTypeDef {
    uint32_t status = 0;
    // IN: length of the transfer in progress, which a class reads when it completes to decide on
    // a closing zero-length packet. OUT: length of the armed transfer.
    uint32_t total_length = 0;
    uint32_t rem_length = 0;
    uint32_t maxpacket = 0;
    uint16_t is_used = 0;
    uint16_t bInterval = 0;
    uint8_t* pbuffer = nullptr;
};

struct _USBD_HandleTypeDef {
    uint8_t id = 0;
    uint32_t dev_config = 0;
    uint32_t dev_default_config = 0;
    uint32_t dev_config_status = 0;
    USBD_SpeedTypeDef dev_speed = USBD_SPEED_FULL;
    USBD_EndpointTypeDef ep_in[USBD_MAX_ENDPOINTS];
    USBD_EndpointTypeDef ep_out[USBD_MAX_ENDPOINTS];
    uint8_t ep0_state = USBD_EP0_IDLE;
    uint32_t ep0_data_len = 0;
    // The control-IN data stage in progress ends on a full packet short of wLength: a
    // zero-length packet follows it.
    uint8_t ep0_zlp_pending = 0;
    uint8_t dev_state = USBD_STATE_DEFAULT;
    uint8_t dev_old_state = USBD_STATE_DEFAULT;
    uint8_t dev_address = 0;
    uint8_t dev_connection_status = 0;
    uint32_t dev_remote_wakeup = 0;
    // The SETUP packet of the control transfer in progress.
    usb_setup_req request{};
    USBD_DescriptorsTypeDef* pDesc = nullptr;
    USBD_ClassTypeDef* pClass = nullptr;
    // Per-function state (allocated by the class at configuration) and its interface table.
    void* pClassData[USBD_MAX_CLASS_SLOTS] = {};
    void* pUserData[USBD_MAX_CLASS_SLOTS] = {};
    // The port layer's controller handle.
    void* pData = nullptr;
};
