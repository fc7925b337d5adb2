// The firmware's entry: configures the chip and starts the device. Never returns.
#include "Start.h"

int main(void) {
    Start();
}
