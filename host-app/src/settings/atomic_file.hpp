#pragma once
// Writes a whole file through a temporary file beside it and a rename, so that a crash or a
// full disk never leaves half a file behind: the old content or the new one, nothing else.
// A symbolic link is followed (the file it names is replaced), an existing file keeps its
// mode, a file that already holds the content is left alone, and a read-only file is refused.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "common/result.hpp"

namespace parlowind::settings {

// The error is the system's text followed by its code, "... (os error N)".
// `mode` is for a file that does not exist yet.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode);
Error os_error(int code);

}  // namespace parlowind::settings
