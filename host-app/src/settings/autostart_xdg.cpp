/*
 * Turns start at login on and off by writing or deleting one desktop entry, and tells whether it
 * is on by reading that entry back. Write, removal and query share one path lookup, so they agree
 * as long as the environment stays the same; no state is kept in memory. The text written names
 * the running binary, quoted for the Exec line, and reaches the disk through the atomic writer.
 */
#include "settings/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "settings/atomic_file.hpp"
#include "settings/utf8.hpp"

namespace parlowind::settings {
namespace {

namespace fs = std::filesystem;

// The entry's text when it is a readable desktop entry; none otherwise.
std::optional<std::string> read_entry(const fs::path& path) {
    std::error_code ec;
    // A directory or device under this name is not an entry; a link to a regular file is, since
    // the check follows links.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    if (!is_valid_utf8(text)) return std::nullopt;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // The first line that is neither empty nor a comment decides, and it must match exactly:
        // "# note" and then "[Desktop Entry]" passes, "[Other]" first does not.
        return line == "[Desktop Entry]" ? std::optional<std::string>(text) : std::nullopt;
    }
    return std::nullopt;
}

// The kernel's link names the binary that is running, so the entry does not depend on argv[0] or
// the working directory.
Result<std::string> program_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return os_error(ec.value());
    return p.string();
}

}  // namespace

std::optional<fs::path> autostart_entry_path() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg) / "autostart" / "parlowind.desktop";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return fs::path(home) / ".config" / "autostart" / "parlowind.desktop";
    return std::nullopt;
}

std::string desktop_exec_quote(std::string_view argument) {
    // Inside double quotes, ", `, $ and \ take a backslash; then the whole value gets the
    // string escapes of the file format, where a backslash is doubled once more; % is
    // doubled because Exec expands field codes.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry_text(const std::string& program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Parlowind\n"
        "Comment=Screen and sound sharing\n"
        "Exec={} --minimized\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_quote(program));
}

Result<void> set_autostart(bool on) {
    auto path = autostart_entry_path();
    if (!path) return make_error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
    if (!on) {
        if (!read_entry(*path)) return ok_result();  // nothing of ours there
        // This removes the name itself: if the entry is a link, the link goes and its target
        // stays.
        if (::unlink(path->c_str()) != 0) return os_error(errno);
        return ok_result();
    }
    auto program = program_path();
    if (!program) return make_error(program.error());
    // A fresh account has no autostart folder yet.
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return os_error(ec.value());
    std::string text = autostart_entry_text(*program);
    return write_file_atomically(*path, text, 0644);
}

bool autostart_enabled() {
    auto path = autostart_entry_path();
    return path && read_entry(*path).has_value();
}

}  // namespace parlowind::settings
