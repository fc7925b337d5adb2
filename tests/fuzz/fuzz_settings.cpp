// Arbitrary bytes as the stored settings text: recall must never read past the text, crash or
// leave a parameter in a state that does not survive its own save and recall.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ScpiParser/Blob.h"
#include "ScpiParser/Database.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"

namespace {

Mnemonic const behaviour{{0, "ARBitrary", "Arbitrary"}, {1, "EXCLusive", "Exclusive"}};
// Two spellings can share one value: "0" and "OFF" both give 0, "1" and "ON" both give 1. The
// parameters hold the number, so the comparisons further down work on values and not on spellings.
Mnemonic const onOffXT{{0, "0", "0"}, {0, "OFF", "OFF"}, {1, "1", "1"},
                       {1, "ON", "ON"}, {2, "X", "X"},    {3, "T", "T"}};

struct Settings {
    // The database gets the addresses of this object's own members, so a Settings object must stay
    // where it was built. The third argument is false for scratch alone, the parameter that recall
    // has to leave untouched.
    Settings() {
        db.add(&level, 3, true, true);
        db.add(&mode, 9, true, true);
        db.add(&grid, 11, true, true);
        db.add(&names, 14, true, false);
        db.add(&pattern, 20, true, true);
        db.add(&block, 21, true, true);
        db.add(&toggle, 30, true, true);
        db.add(&scratch, 40, false, true);
    }

    // Assigns whole maps, so entries an earlier input left behind disappear. Keys are element
    // indices as text: "5" is the last of level's six elements, "1,2" is row 1, column 2 of the 2
    // by 3 grid.
    void preset() {
        level.m_values = {{"0", 1}, {"5", -3}};
        mode.m_values = {{"0", 1}};
        grid.m_values = {{"1,2", 4}};
        names.m_values = {{"2", "Printer"}};
        pattern.m_values = {{"0", {1, 0, 2}}};
        block.m_values = {{"0", {0xAB}}};
        scratch.m_values = {{"0", 9}};
    }

    Database db;
    IntParameter level{{6}, 0, 0, 0};
    MnemonicParameter mode{{6}, &behaviour, "ARBitrary"};
    IntParameter grid{{2, 3}, 0, 0, 0};
    StringParameter names{{6}, "\"'", '"', nullptr, "-"};
    MnemonicListParameter pattern{{2}, &onOffXT, {"OFF"}};
    ByteListParameter block{{1}, 0, 0, {}};
    EventParameter toggle{{6}};
    IntParameter scratch{{1}, 0, 0, 0};
};

// Keys are exactly the element keys the dimensions give.
template <typename Map>
void checkKeys(const Parameter& p, const Map& values) {
    // Tries the key of each element until one matches, so a stray key such as "2,0" in grid finds
    // none of the six and aborts. An empty map passes.
    for (auto const& entry : values) {
        bool found = false;
        uint32_t const rows = p.m_dimensions[0];
        uint32_t const cols = p.m_dimensions.size() > 1 ? p.m_dimensions[1] : 1;
        for (uint32_t r = 0; r < rows && !found; ++r) {
            for (uint32_t c = 0; c < cols && !found; ++c) {
                IndexVector const index =
                    p.m_dimensions.size() > 1 ? IndexVector{r, c} : IndexVector{r};
                found = p.computeIndex(index) == entry.first;
            }
        }
        if (!found) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once and shared by all inputs, which is why preset() has to run before each recall.
    static Settings s;
    s.preset();
    g_storage.assign(reinterpret_cast<const char*>(data), size);
    s.db.recall();

    // at() throws if the entry has vanished, so a lost value ends the run just as a changed one
    // does.
    if (s.scratch.m_values.at("0") != 9) std::abort();  // not persistent: never read
    checkKeys(s.level, s.level.m_values);
    checkKeys(s.mode, s.mode.m_values);
    checkKeys(s.grid, s.grid.m_values);
    checkKeys(s.names, s.names.m_values);
    checkKeys(s.pattern, s.pattern.m_values);
    checkKeys(s.block, s.block.m_values);

    // Whatever was read must come back unchanged through a save and a recall.
    auto const level = s.level.m_values;
    auto const mode = s.mode.m_values;
    auto const grid = s.grid.m_values;
    auto const names = s.names.m_values;
    auto const pattern = s.pattern.m_values;
    auto const block = s.block.m_values;
    s.db.save();
    std::string const text = g_storage;
    // Without this step a recall that read nothing would leave the old values in place and the
    // comparison would still pass.
    s.preset();
    s.db.recall();
    if (s.level.m_values != level || s.mode.m_values != mode || s.grid.m_values != grid ||
        s.names.m_values != names || s.pattern.m_values != pattern || s.block.m_values != block)
        std::abort();
    // Saving again must give the same text byte for byte, which also covers differences that equal
    // values would hide.
    s.db.save();
    if (g_storage != text) std::abort();
    return 0;
}
