#pragma once
// Values of status lines that carry text from outside (a viewer's chat, a server's status):
// a line break in them would forge further KEY=value lines for whatever reads our output,
// so control characters are written as escapes, and the backslash itself as "\\".

#include <string>
#include <string_view>

namespace parlowind::app {

std::string escape_status_value(std::string_view text);

}  // namespace parlowind::app
