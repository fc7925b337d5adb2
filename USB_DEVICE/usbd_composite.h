// The composite class: routes the device core's events to the USBTMC function (interface 0,
// endpoints 1 and 4) and the CDC-ACM function (interfaces 1 and 2, endpoints 2 and 3).
#pragma once

#include <cstdint>

#include "usbd_cdc.h"
#include "usbd_def.h"
#include "usbd_usbtmc.h"

inline constexpr uint16_t USB_COMPOSITE_CONFIG_DESC_SIZ = 105;

extern USBD_ClassTypeDef USBD_COMPOSITE;

uint8_t USBD_Composite_Init(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
uint8_t USBD_Composite_DeInit(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
uint8_t USBD_Composite_Setup(USBD_HandleTypeDef* pdev, usb_setup_req* req);
uint8_t USBD_Composite_EP0_RxReady(USBD_HandleTypeDef* pdev);
uint8_t USBD_Composite_DataIn(USBD_HandleTypeDef* pdev, uint8_t epnum);
uint8_t USBD_Composite_DataOut(USBD_HandleTypeDef* pdev, uint8_t epnum);
uint8_t USBD_Composite_DataInTakenBack(USBD_HandleTypeDef* pdev, uint8_t epnum);
uint8_t* USBD_Composite_GetFSCfgDesc(uint16_t* length);

// Both functions' interface tables.
uint8_t USBD_Composite_RegisterInterfaces(USBD_HandleTypeDef* pdev, USBD_CDC_ItfTypeDef* cdc,
                                          USBD_USBTMC_ItfTypeDef* usbtmc);

// The interface tables of the two functions (usbd_cdc_if2.cpp, usbd_usbtmc_if.cpp).
extern USBD_CDC_ItfTypeDef USBD_CDC_Interface_fops_FS;
extern USBD_USBTMC_ItfTypeDef USBD_USBTMC_Interface_fops_FS;

// Which function a SETUP belongs to.
enum class CompositeFunction : uint8_t { Usbtmc, Cdc };
CompositeFunction USBD_Composite_SetupTarget(const usb_setup_req* req);
CompositeFunction USBD_Composite_EndpointTarget(uint8_t epnum);
