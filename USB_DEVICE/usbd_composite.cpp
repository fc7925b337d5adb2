// Composite class: the configuration descriptor set and the routing to the two functions.
#include "usbd_composite.h"

#include "deviceQualifierDescriptor.h"

namespace {

alignas(4) uint8_t s_configDesc[USB_COMPOSITE_CONFIG_DESC_SIZ] = {
    // Configuration: 3 interfaces, value 1, string 4, self-powered, 500 mA.
    0x09, 0x02, LOBYTE(USB_COMPOSITE_CONFIG_DESC_SIZ), HIBYTE(USB_COMPOSITE_CONFIG_DESC_SIZ),
    0x03, 0x01, 0x04, 0xC0, 0xFA,
    // Interface 0: USBTMC, USB488 protocol, 3 endpoints.
    0x09, 0x04, 0x00, 0x00, 0x03, 0xFE, 0x03, 0x01, 0x00,
    // Interrupt IN 0x84: 2-byte notifications.
    0x07, 0x05, 0x84, 0x03, 0x02, 0x00, 0x01,
    // Bulk OUT 0x01, bulk IN 0x81.
    0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
    // Interface association: interfaces 1-2, CDC ACM.
    0x08, 0x0B, 0x01, 0x02, 0x02, 0x02, 0x01, 0x00,
    // Interface 1: CDC control, 1 endpoint.
    0x09, 0x04, 0x01, 0x00, 0x01, 0x02, 0x02, 0x01, 0x01,
    // Header, call management, abstract control management, union.
    0x05, 0x24, 0x00, 0x10, 0x01,
    0x05, 0x24, 0x01, 0x00, 0x02,
    0x04, 0x24, 0x02, 0x0F,
    0x05, 0x24, 0x06, 0x01, 0x02,
    // Interrupt IN 0x83.
    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x10,
    // Interface 2: CDC data, 2 endpoints.
    0x09, 0x04, 0x02, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x02,
    // Bulk OUT 0x02, bulk IN 0x82.
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,
};

}  // namespace

USBD_ClassTypeDef USBD_COMPOSITE = {
    USBD_Composite_Init,
    USBD_Composite_DeInit,
    USBD_Composite_Setup,
    nullptr,
    USBD_Composite_EP0_RxReady,
    USBD_Composite_DataIn,
    USBD_Composite_DataOut,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    USBD_Composite_GetFSCfgDesc,
    nullptr,
    USBD_GetDeviceQualifierDescriptor,  // full speed only: answers none
    USBD_Composite_DataInTakenBack,
};

CompositeFunction USBD_Composite_SetupTarget(const usb_setup_req* req) {
    switch (req->bmRequest & USB_REQ_RECIPIENT_MASK) {
    case USB_REQ_RECIPIENT_INTERFACE:
        return req->wIndex == 0 ? CompositeFunction::Usbtmc : CompositeFunction::Cdc;
    case USB_REQ_RECIPIENT_ENDPOINT: {
        uint16_t num = req->wIndex & 0x7F;
        return num == 1 || num == 4 ? CompositeFunction::Usbtmc : CompositeFunction::Cdc;
    }
    default:
        return CompositeFunction::Cdc;
    }
}

CompositeFunction USBD_Composite_EndpointTarget(uint8_t epnum) {
    return (epnum & 0x7F) == 1 ? CompositeFunction::Usbtmc : CompositeFunction::Cdc;
}

uint8_t USBD_Composite_Init(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    uint8_t ret = USBD_USBTMC_Init(pdev, cfgidx);
    if (ret != USBD_OK) return ret;
    ret = USBD_CDC_Init(pdev, cfgidx);
    // The core leaves the device unconfigured on a failure and will not de-initialise: the
    // USBTMC function must not stay half set up.
    if (ret != USBD_OK) USBD_USBTMC_DeInit(pdev, cfgidx);
    return ret;
}

uint8_t USBD_Composite_DeInit(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    USBD_USBTMC_DeInit(pdev, cfgidx);
    USBD_CDC_DeInit(pdev, cfgidx);
    return USBD_OK;
}

uint8_t USBD_Composite_Setup(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    return USBD_Composite_SetupTarget(req) == CompositeFunction::Usbtmc
               ? USBD_USBTMC_Setup(pdev, req)
               : USBD_CDC_Setup(pdev, req);
}

uint8_t USBD_Composite_EP0_RxReady(USBD_HandleTypeDef* pdev) { return USBD_CDC_EP0_RxReady(pdev); }

uint8_t USBD_Composite_DataIn(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    return USBD_Composite_EndpointTarget(epnum) == CompositeFunction::Usbtmc
               ? USBD_USBTMC_DataIn(pdev, epnum)
               : USBD_CDC_DataIn(pdev, epnum);
}

uint8_t USBD_Composite_DataOut(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    return USBD_Composite_EndpointTarget(epnum) == CompositeFunction::Usbtmc
               ? USBD_USBTMC_DataOut(pdev, epnum)
               : USBD_CDC_DataOut(pdev, epnum);
}

uint8_t USBD_Composite_DataInTakenBack(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    return USBD_Composite_EndpointTarget(epnum) == CompositeFunction::Usbtmc
               ? USBD_USBTMC_DataInTakenBack(pdev, epnum)
               : USBD_CDC_DataInTakenBack(pdev, epnum);
}

uint8_t* USBD_Composite_GetFSCfgDesc(uint16_t* length) {
    *length = sizeof(s_configDesc);
    return s_configDesc;
}

uint8_t USBD_Composite_RegisterInterfaces(USBD_HandleTypeDef* pdev, USBD_CDC_ItfTypeDef* cdc,
                                          USBD_USBTMC_ItfTypeDef* usbtmc) {
    if (USBD_CDC_RegisterInterface(pdev, cdc) != USBD_OK) return USBD_FAIL;
    return USBD_USBTMC_RegisterInterface(pdev, usbtmc);
}
