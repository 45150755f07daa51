// The play prompt's line on a terminal: the status, " > " and what is being
// typed, fitted to the terminal's width.
#pragma once

#include <cstddef>
#include <string>

namespace qlume {

// "STATUS > TYPED" within columns - 1 characters: a line that fills the last
// column makes some terminals wrap, and then every refresh of the status
// becomes a new line. The status is cut first; of a long typed line the end
// is kept, where the cursor is.
inline std::string fitToColumns(const std::string& status, const std::string& typed, size_t columns)
{
    const std::string separator = " > ";
    const size_t room = columns > 1 ? columns - 1 : 0;
    const std::string tail = typed.size() > room ? typed.substr(typed.size() - room) : typed;
    const size_t left = room - tail.size();
    if (left < separator.size())
        return tail;
    return status.substr(0, left - separator.size()) + separator + tail;
}

}  // namespace qlume
