#pragma once
// Which portable zip and installer are offered, chosen once at start-up, and the version
// their names carry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlowind::main {

struct DownloadPattern {
    const char* variable;     // a file named here wins when it exists
    std::string_view extension;  // compared without regard to ASCII case
    std::string_view prefix;     // compared byte for byte
    std::string_view linux_extension = {};  // the Linux build's extension, accepted as well
};

// The Linux build ships "parlowind-{v}-linux-x86_64.zip" and "Parlowind-Setup-{v}.run".
inline constexpr DownloadPattern kZipPattern{"PARLOWIND_DOWNLOAD", "zip", "parlowind-"};
inline constexpr DownloadPattern kInstallerPattern{"PARLOWIND_INSTALLER", "exe", "Parlowind-Setup-", "run"};

// The newest matching entry of root/dist (of equal times the first listed stays), unless the
// pattern's variable names an existing file.
std::optional<std::filesystem::path> find_matching_download(const std::filesystem::path& root,
                                                            const DownloadPattern& pattern);
std::optional<std::filesystem::path> find_download(const std::filesystem::path& root);
std::optional<std::filesystem::path> find_installer(const std::filesystem::path& root);

// Whether a dist entry name is a candidate of the pattern (name test only).
bool matches_download_name(std::string_view name, const DownloadPattern& pattern);

// "Parlowind-Setup-{v}.exe" or "parlowind-{v}-win64.zip", and their Linux forms
// "Parlowind-Setup-{v}.run" and "parlowind-{v}-linux-x86_64.zip" (exact case), give {v}.
std::optional<std::string> version_from_file_name(const std::filesystem::path& path);

}  // namespace parlowind::main
