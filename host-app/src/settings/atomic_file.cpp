#include "settings/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

namespace parlowind::settings {
namespace {

namespace fs = std::filesystem;

// The file a path names, through any chain of symbolic links (a settings file kept among
// dotfiles is often a link): the replacement goes there, and the link stays a link. The
// target need not exist yet.
Result<fs::path> follow_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return os_error(errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return os_error(ec.value());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return os_error(ELOOP);
}

// Whether the file holds exactly `content` (an unchanged record is not written again).
bool holds(const fs::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string have;
    char buf[8192];
    ssize_t n = 0;
    while (have.size() <= content.size() && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) have.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return n == 0 && have == content;
}

// A new file beside `target` that nobody else made: never an existing file or link.
Result<std::pair<int, fs::path>> create_temporary(const fs::path& target, mode_t mode) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = target;
        tmp += fmt::format(".tmp-{}-{:08x}", ::getpid(), rd());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::make_pair(fd, tmp);
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

}  // namespace

Error os_error(int code) { return make_error(fmt::format("{} (os error {})", std::strerror(code), code)); }

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    auto followed = follow_links(path);
    if (!followed) return make_error(followed.error());
    const fs::path target = std::move(followed).value();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (holds(target, content)) return ok_result();
        // A file made read-only was made so on purpose: it is not replaced behind its owner's back.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(target.c_str(), W_OK) != 0)
            return os_error(EACCES);
        mode = st.st_mode & 07777;  // the replacement keeps the file's mode
    } else if (errno != ENOENT) {
        return os_error(errno);
    }
    auto created = create_temporary(target, mode);
    if (!created) return make_error(created.error());
    auto [fd, tmp] = std::move(created).value();
    int err = 0;
    if (::fchmod(fd, mode) != 0) err = errno;  // the umask must not narrow it
    std::size_t done = 0;
    while (err == 0 && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return os_error(err);
    }
    return ok_result();
}

}  // namespace parlowind::settings
