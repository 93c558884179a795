#pragma once
// Reading the body of a room creation the way a typed JSON extractor does: a media type
// check, then a strict parse, then reading the value as {"pin": text or null}.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace parlowind::main {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// Containers nested this deep are refused as a parse error.
inline constexpr std::size_t kMaxJsonDepth = 128;

// "application/json", or any "application/...+json", parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

struct CreateRoomRequest {
    std::optional<std::string> pin;  // absent or null: none
};

// A refusal: 400 (syntax) or 422 (wrong shape), with its plain-text sentence.
struct BodyRejection {
    unsigned status;
    std::string text;
};

std::variant<CreateRoomRequest, BodyRejection> read_create_room_request(std::string_view body);

}  // namespace parlowind::main
