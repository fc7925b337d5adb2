// Device life cycle and the controller events: SETUP dispatch, transfer completions, bus reset.
#include "usbd_core.h"

namespace {

// Class Init/DeInit happen only between configured and not configured.
void deconfigure(USBD_HandleTypeDef* pdev) {
    // A non-zero dev_config stands for a class that has been initialised. It is cleared below, so
    // a reset followed by a disconnect runs DeInit once.
    if (pdev->dev_config != 0 && pdev->pClass != nullptr && pdev->pClass->DeInit != nullptr) {
        pdev->pClass->DeInit(pdev, static_cast<uint8_t>(pdev->dev_config));
    }
    pdev->dev_config = 0;
}

// Touches only the records in the handle; no endpoint is opened or closed in the controller.
void resetEndpointBookkeeping(USBD_HandleTypeDef* pdev) {
    for (uint8_t i = 0; i < USBD_MAX_ENDPOINTS; ++i) {
        pdev->ep_in[i] = USBD_EndpointTypeDef{};
        pdev->ep_out[i] = USBD_EndpointTypeDef{};
    }
    // Endpoint 0 is open after every bus reset.
    pdev->ep_in[0].is_used = 1;
    pdev->ep_in[0].maxpacket = USB_MAX_EP0_SIZE;
    pdev->ep_out[0].is_used = 1;
    pdev->ep_out[0].maxpacket = USB_MAX_EP0_SIZE;
}

}  // namespace

// Brings the handle to its unconfigured start before the port layer is initialised with it. The
// class and all slots are cleared, so USBD_RegisterClass and the class's own interface
// registration must come afterwards.
USBD_StatusTypeDef USBD_Init(USBD_HandleTypeDef* pdev, USBD_DescriptorsTypeDef* pdesc, uint8_t id) {
    if (pdev == nullptr || pdesc == nullptr) return USBD_FAIL;
    pdev->pClass = nullptr;
    for (uint8_t i = 0; i < USBD_MAX_CLASS_SLOTS; ++i) {
        pdev->pClassData[i] = nullptr;
        pdev->pUserData[i] = nullptr;
    }
    pdev->pDesc = pdesc;
    pdev->id = id;
    pdev->dev_state = USBD_STATE_DEFAULT;
    pdev->dev_old_state = USBD_STATE_DEFAULT;
    pdev->dev_config = 0;
    pdev->dev_address = 0;
    pdev->dev_remote_wakeup = 0;
    pdev->ep0_state = USBD_EP0_IDLE;
    resetEndpointBookkeeping(pdev);
    return USBD_LL_Init(pdev);
}

// Stops the controller before the class is taken down, and forgets the class, so a later start
// needs USBD_RegisterClass again. Every step runs even if an earlier one fails; the result of the
// stop takes precedence over that of the port layer's de-initialisation.
USBD_StatusTypeDef USBD_DeInit(USBD_HandleTypeDef* pdev) {
    if (pdev == nullptr) return USBD_FAIL;
    USBD_StatusTypeDef ret = USBD_LL_Stop(pdev);
    deconfigure(pdev);
    pdev->dev_state = USBD_STATE_DEFAULT;
    pdev->pClass = nullptr;
    USBD_StatusTypeDef ret2 = USBD_LL_DeInit(pdev);
    return ret != USBD_OK ? ret : ret2;
}

// Holds one class per device: a second call replaces the first. The class's Init does not run
// here.
USBD_StatusTypeDef USBD_RegisterClass(USBD_HandleTypeDef* pdev, USBD_ClassTypeDef* pclass) {
    if (pdev == nullptr || pclass == nullptr) return USBD_FAIL;
    pdev->pClass = pclass;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_Start(USBD_HandleTypeDef* pdev) {
    if (pdev == nullptr || pdev->pClass == nullptr) return USBD_FAIL;
    return USBD_LL_Start(pdev);
}

// Unlike USBD_DeInit, this keeps the registered class, so USBD_Start can follow directly.
USBD_StatusTypeDef USBD_Stop(USBD_HandleTypeDef* pdev) {
    if (pdev == nullptr) return USBD_FAIL;
    deconfigure(pdev);
    // deconfigure leaves dev_state alone. If it stayed configured, the event handlers would go on
    // calling a class whose state is gone.
    if (pdev->dev_state == USBD_STATE_CONFIGURED) pdev->dev_state = USBD_STATE_ADDRESSED;
    return USBD_LL_Stop(pdev);
}

USBD_StatusTypeDef USBD_LL_SetupStage(USBD_HandleTypeDef* pdev, uint8_t* psetup) {
    // A SETUP ends whatever control transfer was still running: an IN data or status stage the
    // host has given up on would otherwise keep endpoint 0 busy.
    if (pdev->ep0_state == USBD_EP0_DATA_IN || pdev->ep0_state == USBD_EP0_STATUS_IN) {
        // 0x80 is the IN side of endpoint 0.
        USBD_LL_FlushEP(pdev, 0x80);
    }
    USBD_ParseSetupRequest(&pdev->request, psetup);
    pdev->ep0_state = USBD_EP0_SETUP;
    // A zero-length packet still owed by an abandoned read must not be sent in the new transfer.
    pdev->ep0_zlp_pending = 0;
    pdev->ep0_data_len = pdev->request.wLength;

    // Dispatch goes by recipient, not by request type: a class request to an interface, such as
    // bmRequest 0x21, also goes through USBD_StdItfReq.
    switch (pdev->request.bmRequest & USB_REQ_RECIPIENT_MASK) {
    case USB_REQ_RECIPIENT_DEVICE:
        return USBD_StdDevReq(pdev, &pdev->request);
    case USB_REQ_RECIPIENT_INTERFACE:
        return USBD_StdItfReq(pdev, &pdev->request);
    case USB_REQ_RECIPIENT_ENDPOINT:
        return USBD_StdEPReq(pdev, &pdev->request);
    default:
        // The stall is the answer to the host, so the event itself counts as handled and returns
        // USBD_OK.
        USBD_CtlError(pdev, &pdev->request);
        return USBD_OK;
    }
}

// On endpoint 0 a completion ends either the data stage of a write or the status stage of a read,
// told apart by ep0_state. Other endpoints go to the class, and only while the device is
// configured.
USBD_StatusTypeDef USBD_LL_DataOutStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t* pdata) {
    if (epnum == 0) {
        if (pdev->ep0_state == USBD_EP0_DATA_OUT) {
            USBD_EndpointTypeDef& ep = pdev->ep_out[0];
            uint32_t received = USBD_LL_GetRxDataSize(pdev, 0x00);
            // Stops at zero so the unsigned subtraction cannot wrap: 7 expected and 5 received
            // leaves 2, while 7 or more received leaves 0.
            ep.rem_length = received < ep.rem_length ? ep.rem_length - received : 0;
            // The controller completes a receive at a short packet or when every armed byte has
            // arrived, so a completion ends the data stage.
            pdev->ep0_state = USBD_EP0_STATUS_IN;
            if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass != nullptr &&
                pdev->pClass->EP0_RxReady != nullptr) {
                pdev->pClass->EP0_RxReady(pdev);
            }
            // Tested again because EP0_RxReady may have moved the transfer on: USBD_CtlError
            // leaves it stalled and USBD_CtlContinueRx puts it back in the data stage. In either
            // case a status packet would be wrong.
            if (pdev->ep0_state == USBD_EP0_STATUS_IN) USBD_CtlSendStatus(pdev);
        } else if (pdev->ep0_state == USBD_EP0_STATUS_OUT) {
            pdev->ep0_state = USBD_EP0_IDLE;
        }
        return USBD_OK;
    }
    if (epnum >= USBD_MAX_ENDPOINTS) return USBD_FAIL;
    if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass != nullptr &&
        pdev->pClass->DataOut != nullptr) {
        return static_cast<USBD_StatusTypeDef>(pdev->pClass->DataOut(pdev, epnum));
    }
    return USBD_OK;
}

// Mirror of USBD_LL_DataOutStage: on endpoint 0 a completion ends the data stage of a read or the
// status stage of a write.
USBD_StatusTypeDef USBD_LL_DataInStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t* pdata) {
    if (epnum == 0) {
        if (pdev->ep0_state == USBD_EP0_DATA_IN) {
            // A data stage shorter than the host asked for that ends on a full packet needs a
            // zero-length packet, or the host keeps waiting for more.
            if (pdev->ep0_zlp_pending != 0) {
                // Cleared before the packet goes out while ep0_state stays at data IN. The
                // packet's own completion then comes back here, finds the flag at 0 and goes on to
                // the status stage.
                pdev->ep0_zlp_pending = 0;
                USBD_LL_Transmit(pdev, 0x00, nullptr, 0);
                return USBD_OK;
            }
            if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass != nullptr &&
                pdev->pClass->EP0_TxSent != nullptr) {
                pdev->pClass->EP0_TxSent(pdev);
            }
            // A read ends with the host's empty OUT packet, whose completion returns ep0_state to
            // idle in USBD_LL_DataOutStage.
            USBD_CtlReceiveStatus(pdev);
        } else if (pdev->ep0_state == USBD_EP0_STATUS_IN) {
            pdev->ep0_state = USBD_EP0_IDLE;
        }
        return USBD_OK;
    }
    if (epnum >= USBD_MAX_ENDPOINTS) return USBD_FAIL;
    if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass != nullptr &&
        pdev->pClass->DataIn != nullptr) {
        return static_cast<USBD_StatusTypeDef>(pdev->pClass->DataIn(pdev, epnum));
    }
    return USBD_OK;
}

void USBD_InTransferTakenBack(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    uint8_t const epnum = ep_addr & 0x7F;
    // A zero length says no data are queued on the endpoint any more. USBD_CDC_WithdrawPacket
    // reads this same field to tell data from a closing packet.
    pdev->ep_in[epnum].total_length = 0;
    if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass != nullptr &&
        pdev->pClass->DataInTakenBack != nullptr) {
        pdev->pClass->DataInTakenBack(pdev, epnum);
    }
}

// Takes the class down before the endpoint records are wiped, so its DeInit still finds them as
// they were. The class and its registered interface are kept, and the host can configure the
// device again without a new registration.
USBD_StatusTypeDef USBD_LL_Reset(USBD_HandleTypeDef* pdev) {
    deconfigure(pdev);
    pdev->dev_state = USBD_STATE_DEFAULT;
    pdev->dev_old_state = USBD_STATE_DEFAULT;
    pdev->dev_address = 0;
    pdev->dev_remote_wakeup = 0;
    pdev->ep0_state = USBD_EP0_IDLE;
    resetEndpointBookkeeping(pdev);
    return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_SetSpeed(USBD_HandleTypeDef* pdev, USBD_SpeedTypeDef speed) {
    pdev->dev_speed = speed;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_Suspend(USBD_HandleTypeDef* pdev) {
    // A second suspend event must not save the suspended state as the old one, or USBD_LL_Resume
    // could never leave it. While suspended, the handlers that require the configured state pass
    // nothing to the class, but dev_config is kept, so a reset still runs its DeInit.
    if (pdev->dev_state != USBD_STATE_SUSPENDED) pdev->dev_old_state = pdev->dev_state;
    pdev->dev_state = USBD_STATE_SUSPENDED;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_Resume(USBD_HandleTypeDef* pdev) {
    // A resume without a suspend before it is ignored, since dev_old_state may then be out of
    // date.
    if (pdev->dev_state == USBD_STATE_SUSPENDED) pdev->dev_state = pdev->dev_old_state;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_SOF(USBD_HandleTypeDef* pdev) {
    if (pdev->dev_state == USBD_STATE_CONFIGURED && pdev->pClass != nullptr &&
        pdev->pClass->SOF != nullptr) {
        pdev->pClass->SOF(pdev);
    }
    return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_DevConnected(USBD_HandleTypeDef* pdev) {
    pdev->dev_connection_status = 1;
    return USBD_OK;
}

// Takes the class down as a bus reset does, but leaves the address and the endpoint records, which
// the next USBD_LL_Reset clears.
USBD_StatusTypeDef USBD_LL_DevDisconnected(USBD_HandleTypeDef* pdev) {
    pdev->dev_connection_status = 0;
    deconfigure(pdev);
    pdev->dev_state = USBD_STATE_DEFAULT;
    pdev->ep0_state = USBD_EP0_IDLE;
    return USBD_OK;
}
