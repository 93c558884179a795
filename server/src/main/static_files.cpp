/*
 * Turns the rest of a request path into a relative path below a static folder and picks a content
 * type from the file's extension. The path is cut at "/" first and each piece is percent-decoded
 * and checked afterwards, so an encoded separator can't add a level unnoticed. Nothing here
 * touches the disk: whether the file exists is left to the caller.
 */
#include "main/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "main/settings.hpp"

namespace parlowind::main {

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text. "%41" gives 4 * 16 + 1 = 65, "A"; in "%4" the
            // bound fails, so the "%" is copied alone and the "4" follows on the next pass.
            int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else {
                out.push_back('%');
            }
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view rest) {
    std::filesystem::path out;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto raw = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Decoded exactly once, and all checks below look at the decoded bytes. "%2e%2e" becomes
        // ".." and is refused, while "%252e" becomes the plain name "%2e".
        auto segment = std::optional<std::string>(percent_decode(raw));
        // Empty and "." segments vanish, so "/a//./b" gives "a/b", and "" or "/" gives an empty
        // path rather than none.
        if (segment->empty() || *segment == ".") continue;
        if (*segment == "..") return std::nullopt;
        // The explicit length 3 keeps the NUL in the searched set; without it the literal would
        // end before it.
        if (segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
        if (!is_valid_utf8(*segment)) return std::nullopt;
        out /= *segment;
    }
    return out;
}

std::string_view content_type_for(const std::filesystem::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain"},
        {"md", "text/markdown"},
        {"xml", "text/xml"},
        {"csv", "text/csv"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"pdf", "application/pdf"},
    }};
    std::string ext = file.extension().string();
    if (ext.empty()) return "application/octet-stream";
    // Drops the leading dot, since the table's keys have none: "A.JS" is looked up as "js".
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    if (ext == "zip") return "application/zip";
    return "application/octet-stream";
}

}  // namespace parlowind::main
