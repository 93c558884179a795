#include "rtc/viewer_link.hpp"

#include <array>

#include "signaling/server_address.hpp"

namespace parlowind::rtc {

namespace {

struct LoopbackPrefix {
    std::string_view prefix;
    std::string_view scheme;
};

constexpr std::array<LoopbackPrefix, 4> kLoopbackPrefixes{{
    {"http://127.0.0.1", "http"},
    {"https://127.0.0.1", "https"},
    {"http://localhost", "http"},
    {"https://localhost", "https"},
}};

// The host part ends here: a port, a path, a query, a fragment or the end. Anything else
// ("http://127.0.0.10", "http://localhost.example") is another host and stays unchanged.
bool host_ends_at(std::string_view rest) {
    return rest.empty() || rest.front() == ':' || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

std::string viewer_link_for(std::string_view server, std::string_view room_id,
                            const std::optional<std::string>& lan_address) {
    std::string base(signaling::trim_trailing_slashes(server));
    if (lan_address && base.size() >= 16) {
        for (const auto& [prefix, scheme] : kLoopbackPrefixes) {
            if (!base.starts_with(prefix)) continue;
            std::string_view rest = std::string_view(base).substr(prefix.size());
            if (!host_ends_at(rest)) continue;
            base = std::string(scheme) + "://" + *lan_address + std::string(rest);
            break;
        }
    }
    return base + "/s/" + std::string(room_id);
}

std::string viewer_link(std::string_view server, std::string_view room_id) {
    return viewer_link_for(server, room_id, local_ip_address());
}

}  // namespace parlowind::rtc
