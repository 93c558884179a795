/*
 * Helps tests find the source and build trees, pick a port, wait for a server and hold scratch
 * files. To tell whether a given process owns a listener, it collects the inodes of listening
 * sockets on the port from the kernel's tables, then looks for one of them among the process's
 * open descriptors. The waiting functions repeat their probe every 20 ms against a steady clock,
 * so changes to the system time don't affect them.
 */
#include "parlowind/testing/test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace parlowind::testing {

std::filesystem::path source_root() {
    // A variable that is set but empty counts as unset, so the path compiled in is used.
    if (const char* v = std::getenv("PARLOWIND_SOURCE_ROOT"); v && *v) return v;
    return PARLOWIND_TESTING_SOURCE_ROOT;
}

std::filesystem::path binary_root() {
    if (const char* v = std::getenv("PARLOWIND_BINARY_ROOT"); v && *v) return v;
    return PARLOWIND_TESTING_BINARY_ROOT;
}

std::filesystem::path program_path(const std::string& name) { return binary_root() / "bin" / name; }

int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into addr,
    // before the socket is closed.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        // Checked after the attempt, so even a zero timeout tries once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// Inodes of the listening sockets on the port, from one of the kernel's socket tables.
void listening_inodes(const char* table, int port, std::set<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
        // The port is in hex after the colon: 0100007F:1F90 gives 8080.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
    }
}

}  // namespace

bool listens_on(pid_t pid, int port) {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    // Without a listener on the port, the walk through the descriptors is skipped.
    if (inodes.empty()) return false;
    std::error_code ec;
    // If the folder can't be opened, say because the process is gone, ec is set and the loop has
    // no rounds, giving false.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        // A descriptor may be closed between the listing and this read; skip it and go on.
        if (ec) continue;
        auto text = target.string();
        // For socket:[12345], 14 characters long, this takes 5 characters from position 8: 12345.
        if (text.starts_with("socket:[") && inodes.contains(text.substr(8, text.size() - 9))) return true;
    }
    return false;
}

bool wait_for_listener(pid_t pid, int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (listens_on(pid, port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "parlowind-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing a filesystem error out
    // of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace parlowind::testing
