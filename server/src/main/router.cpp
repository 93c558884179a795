/*
 * Turns a request target into a handler, a static folder or a refusal, and opens the file for a
 * static hit. Paths are cut into segments at each slash, both when a route is added and when a
 * request is matched, and compared piece by piece. Routes are tried in the order they were added,
 * and folders only after no route has fitted the path. serve_static then does its file system work
 * on the blocking pool and hands an open descriptor to the reply.
 */
#include "main/router.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "main/blocking_pool.hpp"
#include "main/settings.hpp"
#include "main/static_files.hpp"

namespace parlowind::main {

namespace {

// The path must not be empty, as its first character is dropped unchecked. "/host" gives one
// segment and "/host/" gives "host" and "", so the two are different routes. The views point into
// the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    path.remove_prefix(1);  // the leading "/"
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The bare segment "{}" is too short to count as a parameter and matches literally.
bool is_param(const std::string& segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(http::verb method, std::string_view pattern, Handler handler, PathParams params) {
    Route r{method, {}, std::move(handler), params};
    for (auto s : split_path(pattern)) r.segments.emplace_back(s);
    routes_.push_back(std::move(r));
}

// The prefix must not end in a slash, because match looks for the slash right after it.
void Router::add_static(std::string_view prefix, std::filesystem::path folder) {
    folders_.push_back({std::string(prefix), std::move(folder)});
}

std::string_view target_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (target.starts_with('/')) return target;
    // The absolute form ("http://host:port/path") that requests through a proxy use: the
    // path follows the authority; none at all means "/".
    auto scheme_end = target.find("://");
    // Returned unchanged, such a target does not start with a slash, and match answers it with
    // NotFound.
    if (scheme_end == std::string_view::npos || scheme_end == 0) return target;
    for (char c : target.substr(0, scheme_end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return target;
    }
    auto rest = target.substr(scheme_end + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

RouteMatch Router::match(http::verb method, std::string_view target) const {
    auto path = target_path(target);
    if (path.empty() || path.front() != '/') return NotFound{};
    auto segments = split_path(path);

    std::vector<http::verb> allowed;
    for (const auto& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i) {
            // A parameter needs at least one character, so "/s/" does not fit "/s/{room_id}".
            // Literal segments are compared raw, without percent decoding.
            fits = is_param(route.segments[i]) ? !segments[i].empty() : route.segments[i] == segments[i];
        }
        if (!fits) continue;
        bool method_fits = route.method == method || (method == http::verb::head && route.method == http::verb::get);
        if (!method_fits) {
            // The search goes on, since a later route may have the same path with the right
            // method.
            allowed.push_back(route.method);
            continue;
        }
        // The handler pointer leads into routes_, so the router must outlive the hit and gain no
        // routes meanwhile.
        RouteHit hit{&route.handler, {}};
        // The hit carries no parameters here, so such a handler must not index them.
        if (route.params == PathParams::Unread) return hit;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (!is_param(route.segments[i])) continue;
            // Decoding comes after the split, so an encoded slash stays inside its parameter and
            // cannot add a segment.
            auto value = percent_decode(segments[i]);
            if (!is_valid_utf8(value)) {
                auto name = route.segments[i].substr(1, route.segments[i].size() - 2);
                return BadPath{"Invalid URL: Invalid UTF-8 in `" + name + "`"};
            }
            hit.params.push_back(std::move(value));
        }
        return hit;
    }
    // A route that fits the path but not the method ends the match here, before the folders. A
    // POST to "/api/config" gets "GET,HEAD".
    if (!allowed.empty()) {
        std::string allow;
        for (auto v : allowed) {
            if (!allow.empty()) allow += ",";
            allow += std::string(http::to_string(v));
            if (v == http::verb::get) allow += ",HEAD";
        }
        return MethodNotAllowed{allow};
    }
    for (const auto& f : folders_) {
        // The slash test keeps "/shared" from claiming "/sharedx". The index is in range because a
        // path that starts with the prefix without equalling it must be longer.
        if (path == f.prefix || (path.starts_with(f.prefix) && path[f.prefix.size()] == '/')) {
            if (method != http::verb::get && method != http::verb::head) return MethodNotAllowed{"GET,HEAD"};
            return StaticHit{f.folder, std::string(path.substr(f.prefix.size()))};
        }
    }
    return NotFound{};
}

// The hit is held by reference, so the caller must keep it alive until the coroutine has finished.
boost::asio::awaitable<Reply> serve_static(const StaticHit& hit) {
    auto relative = safe_relative_path(hit.rest);
    if (!relative) co_return empty_response(http::status::not_found);
    auto path = hit.folder / *relative;
    // An fd of -1 means there is nothing to serve and becomes a 404.
    struct Opened {
        int fd = -1;
        std::uint64_t size = 0;
        std::filesystem::path file;
    };
    Opened opened;
    try {
        // stat and open can wait on the disk, so they run on the pool and not on the event loop.
        // The lambda holds its own copy of the path.
        auto task = run_blocking(std::function<Opened()>([path]() {
            Opened o;
            o.file = path;
            struct stat st {};
            if (::stat(o.file.c_str(), &st) != 0) return o;
            // The name changes along with the lookup, so the content type is later taken from
            // index.html and not from the folder.
            if (S_ISDIR(st.st_mode)) {
                o.file /= "index.html";
                if (::stat(o.file.c_str(), &st) != 0) return o;
            }
            // Checked before the open, because opening a FIFO for reading would wait for a writer.
            if (!S_ISREG(st.st_mode)) return o;
            o.fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
            if (o.fd >= 0) {
                // Measure the file we opened, not the name, in case it was replaced between.
                if (::fstat(o.fd, &st) == 0) {
                    o.size = static_cast<std::uint64_t>(st.st_size);
                } else {
                    ::close(o.fd);
                    o.fd = -1;
                }
            }
            return o;
        }));
        opened = co_await std::move(task);
    } catch (const BackgroundTaskFailed&) {
        co_return empty_response(http::status::internal_server_error);
    }
    if (opened.fd < 0) co_return empty_response(http::status::not_found);
    FileReply reply;
    // Until here the descriptor is a bare number; from now on the shared OpenFile holds it.
    reply.file = std::make_shared<OpenFile>(opened.fd);
    reply.size = opened.size;
    reply.head.result(http::status::ok);
    reply.head.set(http::field::content_type, content_type_for(opened.file));
    co_return reply;
}

}  // namespace parlowind::main
