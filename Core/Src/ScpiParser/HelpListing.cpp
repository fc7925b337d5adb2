// SYSTem:HELP:HEADers: the documented command headers in the order they were added, delivered in
// pieces of about 1200 bytes through the parser's reply continuation.
#include <cstring>
#include <string>
#include <string_view>

#include "ScpiParser/Command.h"
#include "ScpiParser/ScpiParser.h"
#include "ScpiParser/Utilities.h"

namespace {

constexpr std::size_t PieceSize = 1200;

// Compared as a view, which keeps newlib's strcmp (732 bytes on this core) out of the image.
bool documented(Command const& command) {
    return command.m_help == nullptr || std::string_view(command.m_help) != "nodoc";
}

std::size_t lineLength(Command const& command) {
    return std::strlen(command.m_name) + (command.m_query ? 1 : 8) + (command.m_set ? 0 : 7) + 1;
}

void appendLine(std::string& text, Command const& command) {
    text += command.m_name;
    text += command.m_query ? "?" : "/nquery/";
    if (!command.m_set) text += "/qonly/";
    text += '\n';
}

}  // namespace

Error::Info Commands::getSystHelpHead(ArgList*, const IndexVector&, const Values&, Value& result) {
    // The listing's position is the channel's own (its parser's reply cursor): a listing on
    // the other channel neither ends nor moves it. The position alone tells whether a listing
    // is in progress; a count of bytes still owed that includes the header reaches 0 one piece
    // early when the last piece is as long as the header, and would restart the listing
    // forever.
    uint32_t& index = ScpiParser::replyCursor().position;  // next command; 0: no listing yet

    if (index >= m_commands.size()) index = 0;
    std::vector<uint8_t> piece;  // the block header, when this piece is the listing's first
    if (index == 0) {
        uint32_t total = 0;
        for (auto const& command : m_commands)
            if (documented(*command)) total += static_cast<uint32_t>(lineLength(*command));
        appendBlockHeader(piece, total);
    }
    std::size_t const headerSize = piece.size();

    std::string text;
    text.reserve(PieceSize + 64);
    while (index < m_commands.size() && headerSize + text.size() < PieceSize) {
        if (documented(*m_commands[index])) appendLine(text, *m_commands[index]);
        ++index;
    }

    if (index < m_commands.size()) {
        // More pieces follow: the reply formatting adds no header, so the first piece has ours.
        piece.insert(piece.end(), text.begin(), text.end());
        result = std::move(piece);
        Error::Info more;
        more.code = Error::MoreReplyPending;
        return more;
    }
    // A listing in one piece gets the reply formatting's block header, so it carries no own one.
    piece.assign(text.begin(), text.end());
    result = std::move(piece);
    index = 0;
    return Error::Info();
}
