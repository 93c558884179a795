#pragma once
// Static folders: which file below a folder a request path names, and its content type.
// A path that could leave the folder names nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlowind::main {

// Percent-decoding; a "%" that does not start a valid escape stays as it is.
std::string percent_decode(std::string_view text);

// The path below a folder for the request path's rest (the part after the folder's prefix,
// "" or starting with "/"). None when any segment decodes to "..", holds a "/" or "\\"
// (encoded), a NUL, or is not UTF-8.
std::optional<std::filesystem::path> safe_relative_path(std::string_view rest);

// Content type by extension (case-insensitive); JavaScript as text/javascript.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace parlowind::main
