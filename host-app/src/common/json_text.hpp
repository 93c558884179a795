#pragma once
// Reading a text that a peer sent as one JSON message (a signaling text, a data-channel
// control text).

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlowind {

// Deeper than any message of ours; a text nested deeper is refused before it is parsed.
inline constexpr std::size_t kMaxMessageDepth = 32;

// The value when the whole text is one JSON value (white space around it allowed) nested no
// more than `max_depth` arrays and objects deep; otherwise a discarded value
// (`is_discarded()`). A NUL byte anywhere refuses the text: the parser would take it for the
// end of the input and read a different message than the one that was sent.
nlohmann::json parse_json_message(std::string_view text, std::size_t max_depth = kMaxMessageDepth);

}  // namespace parlowind
