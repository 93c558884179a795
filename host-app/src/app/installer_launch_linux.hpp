#pragma once
// Placing a checked installer on disk and starting it, on Linux. The file goes into a fresh
// folder of our own (mode 0700) under the temporary folder, created exclusively, so no other
// local user can swap it between the check and the start; a failed start leaves nothing.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace parlowind::app {

// $TMPDIR when it names an absolute path, else /tmp.
std::filesystem::path temporary_folder();

// The shell that runs the installer script.
inline constexpr const char* kInstallerShell = "/bin/sh";

// Writes `bytes` as `file_name` into a new private folder under the temporary folder and
// runs it as `kInstallerShell file_name args...`, detached in a session of its own, with our
// standard handles and no other descriptors. The process is not waited for by the caller (a
// thread reaps it). Returns the file's path. The installer removes the file and the folder
// once it is done with them.
Result<std::filesystem::path> write_and_start_installer(std::span<const uint8_t> bytes, std::string_view file_name,
                                                        const std::vector<std::string>& args);

}  // namespace parlowind::app
