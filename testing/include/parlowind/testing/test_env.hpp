#pragma once
// Where the tests find the source tree, the build tree and free resources.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace parlowind::testing {

// The repository checkout (set by CTest; falls back to the build-time path).
std::filesystem::path source_root();
// The build folder; programs are in binary_root() / "bin".
std::filesystem::path binary_root();
std::filesystem::path program_path(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// Polls until a TCP connection to 127.0.0.1:port succeeds or the time runs out.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// Whether the process holds a listening TCP socket on the port. A port picked by
// free_tcp_port() may be taken by another test's server before ours binds it: a
// connection that succeeds proves nothing about who answers.
bool listens_on(pid_t pid, int port);

// Polls until the process listens on the port, or the time runs out.
bool wait_for_listener(pid_t pid, int port, std::chrono::milliseconds timeout);

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace parlowind::testing
