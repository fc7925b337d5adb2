// Routing of the host build's register accesses to the attached models, and virtual time.
#include "RegisterAccess.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace chipmodel {
namespace {

// Sends each register word's reads and writes to the model whose address range holds the word, or
// to the word's own storage when none does. The attachment list is the shared table: attach and
// detach change it, while register accesses and elapse find their models in it. Virtual time and
// the interrupt mask are kept beside it.
struct Attachment {
    uintptr_t base;
    size_t size;
    RegisterModel* model;
};

std::vector<Attachment>& attachments() {
    static std::vector<Attachment> list;
    return list;
}

uint64_t m_nNowUs = 0;
uint32_t m_nPrimask = 0;

Attachment const* owner(void const* word) {
    auto at = reinterpret_cast<uintptr_t>(word);
    for (Attachment const& a : attachments()) {
        // The end is exclusive, so adjacent blocks do not clash; where ranges overlap, the one
        // attached first wins.
        if (at >= a.base && at < a.base + a.size) return &a;
    }
    return nullptr;
}

uint32_t offsetIn(Attachment const& a, void const* word) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word) - a.base);
}

}  // namespace

void attach(void const* base, size_t size, RegisterModel& model) {
    attachments().push_back({reinterpret_cast<uintptr_t>(base), size, &model});
}

void detach(RegisterModel& model) {
    auto& list = attachments();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](Attachment const& a) { return a.model == &model; }),
               list.end());
}

void elapse(uint32_t us) {
    // The clock moves first, so a model that calls nowUs() from its elapse sees the new time.
    m_nNowUs += us;
    // A model may detach while time passes: walk a copy.
    std::vector<Attachment> const list = attachments();
    for (Attachment const& a : list) a.model->elapse(us);
}

uint64_t nowUs() { return m_nNowUs; }

bool interruptsMasked() { return m_nPrimask != 0; }

void* blockAt(uintptr_t address, size_t size) {
    static std::map<uintptr_t, std::unique_ptr<reg32[]>> blocks;
    auto& words = blocks[address];
    // The first call for an address fixes the block's size, rounded up to whole words (5 bytes
    // give 2).
    if (!words) words = std::make_unique<reg32[]>((size + 3) / 4);
    return words.get();
}

}  // namespace chipmodel

reg32::operator uint32_t() const {
    chipmodel::Attachment const* a = chipmodel::owner(this);
    return a != nullptr ? a->model->read(chipmodel::offsetIn(*a, this)) : m_nStored;
}

reg32& reg32::operator=(uint32_t value) {
    chipmodel::Attachment const* a = chipmodel::owner(this);
    if (a != nullptr) {
        a->model->write(chipmodel::offsetIn(*a, this), value);
    } else {
        m_nStored = value;
    }
    return *this;
}

namespace stm32 {

uint32_t maskInterrupts() {
    // Nested sections rely on this value: the inner one gets 1 and restores 1, so interrupts stay
    // masked until the outer restores its 0.
    uint32_t previous = chipmodel::m_nPrimask;
    chipmodel::m_nPrimask = 1;
    return previous;
}

void restoreInterrupts(uint32_t primask) { chipmodel::m_nPrimask = primask; }

}  // namespace stm32
