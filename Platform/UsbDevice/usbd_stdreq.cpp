// Standard requests of the device core, routing of interface and endpoint requests to the
// class, and string descriptor building.
#include <cstring>

#include "usbd_core.h"
#include "usbd_function.h"

namespace {

// Answers of GET_STATUS / GET_CONFIGURATION: sent from the interrupt after the call returns,
// so they live in static storage.
uint8_t s_status[2];
uint8_t s_config;

uint8_t* configDescriptor(USBD_HandleTypeDef* pdev, uint16_t* len) {
    *len = 0;
    if (pdev->pClass == nullptr) return nullptr;
    auto get = pdev->dev_speed == USBD_SPEED_HIGH ? pdev->pClass->GetHSConfigDescriptor
                                                  : pdev->pClass->GetFSConfigDescriptor;
    return get != nullptr ? get(len) : nullptr;
}

// A request the class answered with success and without a data stage of its own gets the
// status stage from here; a failure stalls, and so does OUT data that no class prepared for.
USBD_StatusTypeDef finishClassRequest(USBD_HandleTypeDef* pdev, usb_setup_req* req, uint8_t ret) {
    if (ret != USBD_OK) {
        if (pdev->ep0_state != USBD_EP0_STALL) USBD_CtlError(pdev, req);
        return USBD_OK;
    }
    if (pdev->ep0_state == USBD_EP0_SETUP) {
        if (req->wLength == 0) {
            USBD_CtlSendStatus(pdev);
        } else if ((req->bmRequest & USB_REQ_DIR_IN) == 0 ||
                   (req->bmRequest & USB_REQ_TYPE_MASK) == USB_REQ_TYPE_STANDARD) {
            // Data the class does not take, or a standard request with a data stage it does
            // not have, would keep the host's data stage waiting.
            USBD_CtlError(pdev, req);
        }
    }
    return USBD_OK;
}

uint8_t* stringDescriptor(USBD_HandleTypeDef* pdev, uint8_t index, uint16_t* len) {
    USBD_DescriptorsTypeDef* d = pdev->pDesc;
    uint8_t* (*get)(USBD_SpeedTypeDef, uint16_t*) = nullptr;
    switch (index) {
    case USBD_IDX_LANGID_STR: get = d->GetLangIDStrDescriptor; break;
    case USBD_IDX_MFC_STR: get = d->GetManufacturerStrDescriptor; break;
    case USBD_IDX_PRODUCT_STR: get = d->GetProductStrDescriptor; break;
    case USBD_IDX_SERIAL_STR: get = d->GetSerialStrDescriptor; break;
    case USBD_IDX_CONFIG_STR: get = d->GetConfigurationStrDescriptor; break;
    case USBD_IDX_INTERFACE_STR: get = d->GetInterfaceStrDescriptor; break;
    default: break;
    }
    return get != nullptr ? get(pdev->dev_speed, len) : nullptr;
}

void getDescriptor(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    uint16_t len = 0;
    uint8_t* pbuf = nullptr;
    switch (HIBYTE(req->wValue)) {
    case USB_DESC_TYPE_DEVICE:
        if (pdev->pDesc->GetDeviceDescriptor != nullptr)
            pbuf = pdev->pDesc->GetDeviceDescriptor(pdev->dev_speed, &len);
        break;
    case USB_DESC_TYPE_CONFIGURATION:
        pbuf = configDescriptor(pdev, &len);
        break;
    case USB_DESC_TYPE_STRING:
        pbuf = stringDescriptor(pdev, LOBYTE(req->wValue), &len);
        break;
    case USB_DESC_TYPE_DEVICE_QUALIFIER:
        if (pdev->pClass != nullptr && pdev->pClass->GetDeviceQualifierDescriptor != nullptr)
            pbuf = pdev->pClass->GetDeviceQualifierDescriptor(&len);
        break;
    case USB_DESC_TYPE_OTHER_SPEED_CONFIGURATION:
        if (pdev->pClass != nullptr && pdev->pClass->GetOtherSpeedConfigDescriptor != nullptr)
            pbuf = pdev->pClass->GetOtherSpeedConfigDescriptor(&len);
        break;
    default:
        break;
    }
    if (pbuf == nullptr || len == 0) {
        USBD_CtlError(pdev, req);
        return;
    }
    if (req->wLength == 0) {
        USBD_CtlSendStatus(pdev);
        return;
    }
    USBD_CtlSendData(pdev, pbuf, len < req->wLength ? len : req->wLength);
}

void setAddress(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    if (req->wIndex != 0 || req->wLength != 0 || req->wValue >= 128 ||
        pdev->dev_state == USBD_STATE_CONFIGURED) {
        USBD_CtlError(pdev, req);
        return;
    }
    auto addr = static_cast<uint8_t>(req->wValue & 0x7F);
    pdev->dev_address = addr;
    USBD_LL_SetUSBAddress(pdev, addr);
    USBD_CtlSendStatus(pdev);
    pdev->dev_state = addr != 0 ? USBD_STATE_ADDRESSED : USBD_STATE_DEFAULT;
}

void setConfiguration(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    uint8_t cfg = LOBYTE(req->wValue);
    // One configuration, value 1.
    if (cfg > 1 || req->wLength != 0 || pdev->pClass == nullptr) {
        USBD_CtlError(pdev, req);
        return;
    }
    switch (pdev->dev_state) {
    case USBD_STATE_ADDRESSED:
    case USBD_STATE_CONFIGURED:
        // The configuration in use, selected again, starts afresh like any other (USB 2.0
        // 9.1.1.5): its functions are taken down and set up again, every endpoint reopened
        // with DATA0, as the host has reset its side (Linux does so for the current value).
        if (pdev->dev_config != 0) {
            if (pdev->pClass->DeInit != nullptr)
                pdev->pClass->DeInit(pdev, static_cast<uint8_t>(pdev->dev_config));
            pdev->dev_config = 0;
            pdev->dev_state = USBD_STATE_ADDRESSED;
        }
        if (cfg != 0) {
            uint8_t ret = pdev->pClass->Init != nullptr ? pdev->pClass->Init(pdev, cfg)
                                                          : static_cast<uint8_t>(USBD_FAIL);
            if (ret != USBD_OK) {
                USBD_CtlError(pdev, req);
                return;
            }
            pdev->dev_config = cfg;
            pdev->dev_state = USBD_STATE_CONFIGURED;
        }
        break;
    default:
        USBD_CtlError(pdev, req);
        return;
    }
    USBD_CtlSendStatus(pdev);
}

void getConfiguration(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    if (req->wLength != 1 || (pdev->dev_state != USBD_STATE_ADDRESSED &&
                              pdev->dev_state != USBD_STATE_CONFIGURED)) {
        USBD_CtlError(pdev, req);
        return;
    }
    s_config = static_cast<uint8_t>(pdev->dev_config);
    USBD_CtlSendData(pdev, &s_config, 1);
}

void getDeviceStatus(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    if (req->wLength != 2 || (pdev->dev_state != USBD_STATE_ADDRESSED &&
                              pdev->dev_state != USBD_STATE_CONFIGURED)) {
        USBD_CtlError(pdev, req);
        return;
    }
    uint16_t len = 0;
    uint8_t* cfg = configDescriptor(pdev, &len);
    bool selfPowered = cfg != nullptr && len > 7 && (cfg[7] & 0x40) != 0;
    s_status[0] = static_cast<uint8_t>((selfPowered ? 1 : 0) | (pdev->dev_remote_wakeup ? 2 : 0));
    s_status[1] = 0;
    USBD_CtlSendData(pdev, s_status, 2);
}

// SET_INTERFACE accepted: the interface's endpoints go back to DATA0 with no halt (USB 2.0
// 9.4.10); what the function has armed stays.
void resetInterfaceEndpoints(USBD_HandleTypeDef* pdev, uint8_t iface) {
    uint16_t len = 0;
    uint8_t* cfg = configDescriptor(pdev, &len);
    if (cfg == nullptr) return;
    bool inside = false;
    for (uint16_t at = 0; at + 2 <= len && cfg[at] >= 2; at = static_cast<uint16_t>(at + cfg[at])) {
        uint8_t const type = cfg[at + 1];
        if (type == USB_DESC_TYPE_INTERFACE && at + 2 < len) inside = cfg[at + 2] == iface;
        if (type == USB_DESC_TYPE_ENDPOINT && inside && at + 2 < len) {
            uint8_t const ep = cfg[at + 2];
            if ((ep & 0x7F) != 0 && USBD_EndpointOf(pdev, ep).is_used != 0) {
                USBD_LL_ClearStallEP(pdev, ep);
            }
        }
    }
}

// Endpoint requests are valid for endpoint 0 always and for the opened ones once configured.
bool endpointValid(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    uint8_t num = ep_addr & 0x7F;
    if (num >= USBD_MAX_ENDPOINTS) return false;
    if (num == 0) return true;
    if (pdev->dev_state != USBD_STATE_CONFIGURED) return false;
    return ((ep_addr & 0x80) != 0 ? pdev->ep_in[num].is_used : pdev->ep_out[num].is_used) != 0;
}

}  // namespace

void USBD_ParseSetupRequest(usb_setup_req* req, const uint8_t* pdata) {
    req->bmRequest = pdata[0];
    req->bRequest = pdata[1];
    req->wValue = static_cast<uint16_t>(pdata[2] | (pdata[3] << 8));
    req->wIndex = static_cast<uint16_t>(pdata[4] | (pdata[5] << 8));
    req->wLength = static_cast<uint16_t>(pdata[6] | (pdata[7] << 8));
}

USBD_StatusTypeDef USBD_StdDevReq(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    if ((req->bmRequest & USB_REQ_TYPE_MASK) != USB_REQ_TYPE_STANDARD) {
        USBD_CtlError(pdev, req);
        return USBD_OK;
    }
    switch (req->bRequest) {
    case USB_REQ_GET_DESCRIPTOR: getDescriptor(pdev, req); break;
    case USB_REQ_SET_ADDRESS: setAddress(pdev, req); break;
    case USB_REQ_SET_CONFIGURATION: setConfiguration(pdev, req); break;
    case USB_REQ_GET_CONFIGURATION: getConfiguration(pdev, req); break;
    case USB_REQ_GET_STATUS: getDeviceStatus(pdev, req); break;
    case USB_REQ_CLEAR_FEATURE:
        // Remote wake-up is not offered (bmAttributes), so clearing it is a no-op.
        if (req->wValue == USB_FEATURE_REMOTE_WAKEUP && req->wLength == 0 &&
            (pdev->dev_state == USBD_STATE_ADDRESSED || pdev->dev_state == USBD_STATE_CONFIGURED)) {
            pdev->dev_remote_wakeup = 0;
            USBD_CtlSendStatus(pdev);
        } else {
            USBD_CtlError(pdev, req);
        }
        break;
    default:
        // SET_FEATURE (no remote wake-up, no test modes at full speed), SET_DESCRIPTOR, ...
        USBD_CtlError(pdev, req);
        break;
    }
    return USBD_OK;
}

USBD_StatusTypeDef USBD_StdItfReq(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    if ((pdev->dev_state != USBD_STATE_ADDRESSED && pdev->dev_state != USBD_STATE_CONFIGURED) ||
        pdev->pClass == nullptr || pdev->pClass->Setup == nullptr) {
        USBD_CtlError(pdev, req);
        return USBD_OK;
    }
    uint16_t len = 0;
    uint8_t* cfg = configDescriptor(pdev, &len);
    if (cfg != nullptr && len > 4 && LOBYTE(req->wIndex) >= cfg[4]) {
        USBD_CtlError(pdev, req);
        return USBD_OK;
    }
    uint8_t const ret = pdev->pClass->Setup(pdev, req);
    if (ret == USBD_OK && req->bRequest == USB_REQ_SET_INTERFACE &&
        (req->bmRequest & USB_REQ_TYPE_MASK) == USB_REQ_TYPE_STANDARD) {
        resetInterfaceEndpoints(pdev, LOBYTE(req->wIndex));
    }
    return finishClassRequest(pdev, req, ret);
}

namespace {

// The host clears a halt: what was queued on the endpoint while it was halted belongs to the
// transfers the host gave up on. It is dropped before the endpoint answers again, the function
// hears that the endpoint is free and drops the rest of that output itself.
void endHalt(USBD_HandleTypeDef* pdev, usb_setup_req* req, uint8_t ep_addr) {
    if ((ep_addr & 0x80) != 0) {
        USBD_LL_FlushEP(pdev, ep_addr);
        USBD_InTransferTakenBack(pdev, ep_addr);
    }
    if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass != nullptr &&
        pdev->pClass->Setup != nullptr) {
        pdev->pClass->Setup(pdev, req);
    }
}

}  // namespace

USBD_StatusTypeDef USBD_StdEPReq(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    uint8_t ep_addr = LOBYTE(req->wIndex);
    if ((req->bmRequest & USB_REQ_TYPE_MASK) != USB_REQ_TYPE_STANDARD) {
        if ((pdev->dev_state != USBD_STATE_ADDRESSED && pdev->dev_state != USBD_STATE_CONFIGURED) ||
            pdev->pClass == nullptr || pdev->pClass->Setup == nullptr) {
            USBD_CtlError(pdev, req);
            return USBD_OK;
        }
        return finishClassRequest(pdev, req, pdev->pClass->Setup(pdev, req));
    }
    if (!endpointValid(pdev, ep_addr) ||
        (pdev->dev_state != USBD_STATE_ADDRESSED && pdev->dev_state != USBD_STATE_CONFIGURED)) {
        USBD_CtlError(pdev, req);
        return USBD_OK;
    }
    switch (req->bRequest) {
    case USB_REQ_SET_FEATURE:
        if (req->wValue != USB_FEATURE_EP_HALT || req->wLength != 0) {
            USBD_CtlError(pdev, req);
            break;
        }
        if ((ep_addr & 0x7F) != 0) {
            USBD_LL_StallEP(pdev, ep_addr);
            // The stall took back the IN transfer in progress: its function hears that the
            // endpoint is free, and the transfer never goes out after the halt is cleared.
            if ((ep_addr & 0x80) != 0) USBD_InTransferTakenBack(pdev, ep_addr);
        }
        USBD_CtlSendStatus(pdev);
        break;
    case USB_REQ_CLEAR_FEATURE:
        if (req->wValue != USB_FEATURE_EP_HALT || req->wLength != 0) {
            USBD_CtlError(pdev, req);
            break;
        }
        if ((ep_addr & 0x7F) != 0) {
            if (USBD_LL_IsStallEP(pdev, ep_addr) != 0) endHalt(pdev, req, ep_addr);
            // Hosts clear a halt that was never set and expect the data toggle reset anyway;
            // that is all such a clear does.
            USBD_LL_ClearStallEP(pdev, ep_addr);
        }
        USBD_CtlSendStatus(pdev);
        break;
    case USB_REQ_GET_STATUS:
        if (req->wLength != 2) {
            USBD_CtlError(pdev, req);
            break;
        }
        s_status[0] = (ep_addr & 0x7F) != 0 && USBD_LL_IsStallEP(pdev, ep_addr) != 0 ? 1 : 0;
        s_status[1] = 0;
        USBD_CtlSendData(pdev, s_status, 2);
        break;
    default:
        USBD_CtlError(pdev, req);
        break;
    }
    return USBD_OK;
}

void USBD_GetString(const char* desc, uint8_t* unicode, uint16_t* len) {
    if (len == nullptr) return;
    *len = 0;
    if (desc == nullptr || unicode == nullptr) return;
    size_t chars = std::strlen(desc);
    // bLength is one byte: at most (255 - 2) / 2 characters fit.
    size_t maxChars = (USBD_MAX_STR_DESC_SIZ - 2) / 2;
    if (chars > maxChars) chars = maxChars;
    auto total = static_cast<uint16_t>(chars * 2 + 2);
    unicode[0] = static_cast<uint8_t>(total);
    unicode[1] = USB_DESC_TYPE_STRING;
    for (size_t i = 0; i < chars; ++i) {
        unicode[2 + 2 * i] = static_cast<uint8_t>(desc[i]);
        unicode[3 + 2 * i] = 0;
    }
    *len = total;
}
