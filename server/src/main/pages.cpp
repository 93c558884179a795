/*
 * Answers page, notice and download requests with files from disk. The handlers pass the file work
 * to run_blocking() and await its result. Pages and notices are read whole into a string that must
 * be UTF-8, while a download is only opened and measured here and leaves as an open descriptor in
 * a FileReply. A page that cannot be read gives a logged 500 with the reason; notices and
 * downloads give a 404 with a fixed sentence.
 */
#include "main/pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <variant>

#include "main/blocking_pool.hpp"
#include "main/logging.hpp"
#include "main/settings.hpp"
#include "signaling/http_reply.hpp"

namespace parlowind::main {

namespace {

// The text of a file, or the description of why it could not be read.
using ReadResult = std::variant<std::string, std::string>;  // index 0: text, 1: error

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Both alternatives of the result are strings, so it is built and told apart by index; access by
// type would not compile.
ReadResult read_utf8_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadResult(std::in_place_index<1>, os_error(errno));
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            int err = errno;
            ::close(fd);
            return ReadResult(std::in_place_index<1>, os_error(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Callers send the text as charset=utf-8, so a file with other bytes counts as unreadable.
    if (!is_valid_utf8(text)) return ReadResult(std::in_place_index<1>, "stream did not contain valid UTF-8");
    return ReadResult(std::in_place_index<0>, std::move(text));
}

Response text_response(http::status status, std::string body, std::string_view content_type) {
    Response res{status, 11};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    // Derives Content-Length from the body, so the body has to be in place before this call.
    res.prepare_payload();
    return res;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (is_valid_utf8(raw)) return raw;
    // Replace each byte that does not start a valid sequence by U+FFFD.
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte gives the length to test. For "a" followed by E2 82, E2 asks for 3 bytes
        // but only 2 are left, so it is replaced; 82 cannot lead a sequence and is replaced too,
        // giving "a" and two U+FFFD.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (c < 0x80) {
            out.push_back(raw[i]);
            ++i;
        } else if (i + len <= raw.size() && (c >= 0xC0) && is_valid_utf8(std::string_view(raw).substr(i, len))) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte, not `len`, so that a valid sequence starting right after the bad
            // byte is still copied.
            ++i;
        }
    }
    return out;
}

std::optional<std::string> attachment_header(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (!is_valid_utf8(name)) name = "parlowind";
    std::string value = "attachment; filename=\"" + name + "\"";
    for (unsigned char c : value) {
        // A control byte such as a line break would corrupt the response header, so there is no
        // value at all then. `c` is unsigned so that UTF-8 bytes from 0x80 up are not taken for
        // negative numbers and pass.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    }
    return value;
}

boost::asio::awaitable<Reply> serve_static_page(const std::filesystem::path& root, std::string_view relative) {
    // `relative` must not start with a slash: joining an absolute path drops `root`.
    auto full = root / std::filesystem::path(std::string(relative));
    ReadResult result;
    try {
        auto task = run_blocking(std::function<ReadResult()>([full]() { return read_utf8_file(full); }));
        result = co_await std::move(task);
    } catch (const BackgroundTaskFailed& e) {
        // A failed background task takes the same path as a failed read: logged and answered with
        // 500.
        result = ReadResult(std::in_place_index<1>, e.what());
    }
    if (result.index() == 0) {
        co_return text_response(http::status::ok, std::move(std::get<0>(result)), "text/html; charset=utf-8");
    }
    auto shown = display_path(full);
    const auto& error = std::get<1>(result);
    log().error("static page missing file={} error={}", shown, error);
    co_return signaling::plain_text_response(http::status::internal_server_error, "Cannot read " + shown + ": " + error);
}

// `file` and `content_type` are used again after the wait, so what they refer to must live until
// this coroutine ends.
boost::asio::awaitable<Reply> serve_file_download(const std::filesystem::path& file, std::string_view content_type) {
    struct Opened {
        int fd = -1;
        std::uint64_t size = 0;
    };
    Opened opened;
    try {
        auto task = run_blocking(std::function<Opened()>([file]() {
            Opened o;
            o.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            // A folder opens but cannot be read: the same "not available" as a missing file.
            if (o.fd >= 0 && (::fstat(o.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(o.fd);
                o.fd = -1;
            }
            // Measured on the open descriptor, so the size belongs to the file that was opened
            // even if the path is replaced meanwhile.
            if (o.fd >= 0) o.size = static_cast<std::uint64_t>(st.st_size);
            return o;
        }));
        opened = co_await std::move(task);
    } catch (const BackgroundTaskFailed&) {
        opened.fd = -1;
    }
    if (opened.fd < 0) co_return signaling::plain_text_response(http::status::not_found, "file is not available");
    FileReply reply;
    // Until here the descriptor is a bare number; from here OpenFile closes it. An exit added
    // between the await and this line would have to close it itself.
    reply.file = std::make_shared<OpenFile>(opened.fd);
    reply.size = opened.size;
    reply.head.result(http::status::ok);
    reply.head.set(http::field::content_type, content_type);
    if (auto disposition = attachment_header(file)) reply.head.set(http::field::content_disposition, *disposition);
    co_return reply;
}

// `state` is taken by value, so the coroutine's own frame keeps it while the file is being read.
boost::asio::awaitable<Reply> index_page(AppState state, Exchange&) {
    co_return co_await serve_static_page(*state.root, "web-viewer/index.html");
}

boost::asio::awaitable<Reply> viewer_page(AppState state, Exchange&) {
    co_return co_await serve_static_page(*state.root, "web-viewer/viewer.html");
}

boost::asio::awaitable<Reply> licenses_page(AppState state, Exchange&) {
    co_return co_await serve_static_page(*state.root, "web-viewer/licenses.html");
}

boost::asio::awaitable<Reply> host_page(AppState state, Exchange&) {
    if (!state.web_host) {
        // With the web host switched off, the visitor is sent to the index page by a temporary
        // redirect, so the address can serve the page again once it is switched on.
        auto res = empty_response(http::status::temporary_redirect);
        res.set(http::field::location, "/");
        co_return res;
    }
    co_return co_await serve_static_page(*state.root, "client-host/ui/index.html");
}

boost::asio::awaitable<Reply> third_party_notices(AppState state, Exchange&) {
    auto file = *state.root / "THIRD_PARTY_NOTICES.md";
    ReadResult result;
    try {
        auto task = run_blocking(std::function<ReadResult()>([file]() { return read_utf8_file(file); }));
        result = co_await std::move(task);
    } catch (const BackgroundTaskFailed& e) {
        result = ReadResult(std::in_place_index<1>, e.what());
    }
    // Unlike for the pages, the reason is dropped: a missing file, invalid UTF-8 and a failed task
    // all give this answer, with no log line.
    if (result.index() != 0) co_return signaling::plain_text_response(http::status::not_found, "notices not found");
    co_return text_response(http::status::ok, std::move(std::get<0>(result)), "text/plain; charset=utf-8");
}

boost::asio::awaitable<Reply> download_zip(AppState state, Exchange&) {
    // No path set is answered here; a path that is set but cannot be opened gets the 404 of
    // serve_file_download().
    if (!state.download) co_return signaling::plain_text_response(http::status::not_found, "download is not available");
    co_return co_await serve_file_download(*state.download, "application/zip");
}

boost::asio::awaitable<Reply> download_installer(AppState state, Exchange&) {
    if (!state.installer) co_return signaling::plain_text_response(http::status::not_found, "installer is not available");
    co_return co_await serve_file_download(*state.installer, "application/octet-stream");
}

}  // namespace parlowind::main
