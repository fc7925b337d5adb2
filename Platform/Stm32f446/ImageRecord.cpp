// The image record of the target image (Hal/ImageRecord.h): what the build knows at compile
// time. Length and CRC stay zero here; scripts/image-record.py writes them after the link.
#include "Hal/ImageRecord.h"

static_assert(TESSARIN_VERSION_MAJOR <= 0xFFFF && TESSARIN_VERSION_MINOR <= 0xFFFF &&
                  TESSARIN_VERSION_PATCH <= 0xFFFF,
              "the record holds each version number in 16 bits");

extern "C" __attribute__((section(".image_record"), used))
const HalImageRecord g_imageRecord = {HAL_IMAGE_RECORD_MAGIC,
                                      TESSARIN_VERSION_MAJOR,
                                      TESSARIN_VERSION_MINOR,
                                      TESSARIN_VERSION_PATCH,
                                      HAL_IMAGE_RECORD_LAYOUT,
                                      TESSARIN_USB_VID,
                                      TESSARIN_USB_PID,
                                      0,
                                      0};
