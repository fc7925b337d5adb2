// The C library's system calls, as far as the firmware needs them: a heap that grows up to
// the stack region, and heap locks that mask the USB interrupt (its receive path allocates
// when it signals an error). Standard output (_write) is the trace UART's, in the firmware.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "Hal/Nvic.h"

extern "C" {

struct _reent;

// Laid down by the linker script: the heap runs from the end of .bss to the stack region.
extern uint8_t __heap_start[];
extern uint8_t __heap_end[];

void* _sbrk(ptrdiff_t increment) {
    static uint8_t* m_pBreak = __heap_start;
    uint8_t* previous = m_pBreak;
    if (increment > __heap_end - m_pBreak || increment < __heap_start - m_pBreak) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    m_pBreak += increment;
    return previous;
}

// malloc and free nest their locks (realloc calls both); only the outermost masks and
// restores. The USB interrupt cannot run inside, and every other interrupt leaves the heap
// alone, so the count itself needs no protection.
namespace {
uint32_t m_nHeapLockDepth = 0;
bool m_bUsbWasEnabled = false;
}  // namespace

void __malloc_lock(struct _reent*) {
    if (m_nHeapLockDepth++ == 0) {
        m_bUsbWasEnabled = HAL_NVIC_GetEnableIRQ(OTG_FS_IRQn) != 0;
        if (m_bUsbWasEnabled) HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    }
}

void __malloc_unlock(struct _reent*) {
    if (m_nHeapLockDepth == 0) return;
    if (--m_nHeapLockDepth == 0 && m_bUsbWasEnabled) HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
}

// The firmware never ends, so destructors of static objects are never registered (this keeps
// the C library's exit machinery out of the image).
__attribute__((visibility("hidden"))) void* __dso_handle = nullptr;
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }

// A failed C library assertion (its number conversions assert on allocation failure) or an
// abort stops like every other fatal error: interrupts masked, until the watchdog restarts the
// device. Printing the assertion would pull the whole stdio layer into the image.
[[noreturn]] void abort(void) {
    HAL_DisableInterrupts();
    for (;;) {
    }
}

[[noreturn]] void __assert_func(const char*, int, const char*, const char*) { abort(); }

int _close(int) {
    errno = EBADF;
    return -1;
}

int _fstat(int, struct stat* st) {
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int) { return 1; }

int _lseek(int, int, int) { return 0; }

int _read(int, char*, int) { return 0; }

int _getpid(void) { return 1; }

int _kill(int, int) {
    errno = EINVAL;
    return -1;
}

[[noreturn]] void _exit(int) {
    for (;;) {
    }
}

}  // extern "C"
