// The firmware's look at its own image before it runs: the record after the vector table
// (Hal/ImageRecord.h) and the CRC over the image it names, read from flash through the seam.
#pragma once

namespace ImageCheck {

// True when the flash holds a record whose CRC matches the image it describes.
bool imageIntact();

}  // namespace ImageCheck
