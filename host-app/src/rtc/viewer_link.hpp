#pragma once
// The link the user shares with the viewer, and the machine's LAN address that replaces a
// loopback server address in it (a loopback link would be useless on the viewer's machine).

#include <optional>
#include <string>
#include <string_view>

namespace parlowind::rtc {

// Where the LAN probe "connects" its UDP socket (port 80; nothing is sent): any routable address.
inline constexpr std::string_view kDefaultLanProbe = "8.8.8.8";

// The machine's LAN address (dotted decimal for IPv4), or none when there is no route.
std::optional<std::string> local_ip_address(std::string_view probe_address = kDefaultLanProbe);

// The server address without trailing slashes, a loopback host replaced by `lan_address`,
// then "/s/" and the room id.
std::string viewer_link_for(std::string_view server, std::string_view room_id,
                            const std::optional<std::string>& lan_address);

// The same with the machine's own LAN address.
std::string viewer_link(std::string_view server, std::string_view room_id);

}  // namespace parlowind::rtc
