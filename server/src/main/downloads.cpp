/*
 * Finds the file offered for download and reads the version out of its name. One search serves
 * both patterns: a file named by the pattern's variable comes first, then the entries of root/dist
 * are filtered by name and compared by modification time. File system errors in the scan cost a
 * candidate or end the search early, they are not thrown. The version comes from the name alone,
 * without touching the file.
 */
#include "main/downloads.hpp"

#include <sys/stat.h>

#include <cctype>
#include <system_error>

#include "main/settings.hpp"

namespace parlowind::main {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Modification time with nanoseconds, following links; none when the file system refuses.
std::optional<struct timespec> modified(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

bool matches_download_name(std::string_view name, const DownloadPattern& pattern) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = name.substr(dot + 1);
    // The extension is three characters, not three bytes.
    if (!is_valid_utf8(ext)) return false;
    // The emptiness test matters for a name that ends in a dot: its extension is empty too and
    // would equal an unset linux_extension.
    bool linux_name = !pattern.linux_extension.empty() && ascii_iequal(ext, pattern.linux_extension);
    if (!linux_name && !ascii_iequal(ext, pattern.extension)) return false;
    return is_valid_utf8(name) && name.starts_with(pattern.prefix);
}

std::optional<std::filesystem::path> find_matching_download(const std::filesystem::path& root,
                                                            const DownloadPattern& pattern) {
    if (auto v = env_var(pattern.variable)) {
        std::error_code ec;
        // A variable that names no regular file is not an error; the search goes on in dist.
        if (std::filesystem::is_regular_file(*v, ec)) return std::filesystem::path(*v);
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(root / "dist", ec), end;
    if (ec) return std::nullopt;
    std::optional<std::filesystem::path> best;
    struct timespec best_time {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        auto name = path.filename().string();
        if (!matches_download_name(name, pattern)) continue;
        auto when = modified(path);
        if (!when) continue;
        // Strictly later, so an entry with an equal time does not replace the one already held.
        if (!best || later(*when, best_time)) {
            best = path;
            best_time = *when;
        }
    }
    return best;
}

std::optional<std::filesystem::path> find_download(const std::filesystem::path& root) {
    return find_matching_download(root, kZipPattern);
}

std::optional<std::filesystem::path> find_installer(const std::filesystem::path& root) {
    return find_matching_download(root, kInstallerPattern);
}

std::optional<std::string> version_from_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (!is_valid_utf8(name) || name.size() < 20) return std::nullopt;
    std::string_view n = name;
    auto between = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string> {
        // The length test keeps prefix and suffix from sharing characters:
        // "parlowind-linux-x86_64.zip" has 26 characters and passes both name tests on the same
        // dash, but 10 + 17 = 27 are needed, and the subtraction below would wrap around.
        if (n.starts_with(prefix) && n.ends_with(suffix) && n.size() >= prefix.size() + suffix.size()) {
            return std::string(n.substr(prefix.size(), n.size() - prefix.size() - suffix.size()));
        }
        return std::nullopt;
    };
    for (auto suffix : {".exe", ".run"}) {
        if (auto v = between("Parlowind-Setup-", suffix)) return v;
    }
    if (auto v = between("parlowind-", "-win64.zip")) return v;
    return between("parlowind-", "-linux-x86_64.zip");
}

}  // namespace parlowind::main
