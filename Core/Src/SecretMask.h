// Keeps the service unlock code out of everything a user or a terminal sees: the trace echo of a
// command and the detail text of an error entry (which names a unit's header).
#pragma once

#include <cstddef>
#include <string>

namespace Secrets {

// Replaces, in place, by '*' every character other than white space that follows the header of
// a unit whose header ends in the unlock mnemonic (any case, short or long form, any path, any
// suffix), up to the ';' that ends the unit outside quotes. The header ends at the first white
// space of any kind: a TAB or form feed after the mnemonic, which the parser takes for part of
// the header, still starts the code.
void maskUnlockCode(char* text, std::size_t length);
inline void maskUnlockCode(std::string& text) { maskUnlockCode(text.data(), text.size()); }

}  // namespace Secrets
