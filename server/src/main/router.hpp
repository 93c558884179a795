#pragma once
// Routes by path and method, with "{name}" path parameters, plus static folders mounted
// under a prefix. Unknown paths: 404 with an empty body; a known path with another method:
// 405; every GET route also answers HEAD.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/http_types.hpp"

namespace parlowind::main {

struct RouteHit {
    const Handler* handler;
    std::vector<std::string> params;
};
struct StaticHit {
    std::filesystem::path folder;
    std::string rest;  // the path below the prefix, raw ("" or starting with "/")
};
struct MethodNotAllowed {
    std::string allow;
};
struct NotFound {};
struct BadPath {
    std::string text;
};
using RouteMatch = std::variant<RouteHit, StaticHit, MethodNotAllowed, NotFound, BadPath>;

// Whether a route's handler reads its path parameters. Only one that does is refused for a
// parameter that does not decode to UTF-8; the others match whatever the segment holds.
enum class PathParams { Read, Unread };

class Router {
public:
    void add(http::verb method, std::string_view pattern, Handler handler, PathParams params = PathParams::Read);
    void add_static(std::string_view prefix, std::filesystem::path folder);

    // `target` is the request target; the query is ignored.
    RouteMatch match(http::verb method, std::string_view target) const;

private:
    struct Route {
        http::verb method;
        std::vector<std::string> segments;  // "{name}" marks a parameter
        Handler handler;
        PathParams params;
    };
    struct Folder {
        std::string prefix;
        std::filesystem::path folder;
    };
    std::vector<Route> routes_;
    std::vector<Folder> folders_;
};

// The path of a request target, without its query; an absolute-form target
// ("http://host/path") gives the path after its authority.
std::string_view target_path(std::string_view target);

// Serves one file or folder index below `folder` (GET and HEAD).
boost::asio::awaitable<Reply> serve_static(const StaticHit& hit);

}  // namespace parlowind::main
