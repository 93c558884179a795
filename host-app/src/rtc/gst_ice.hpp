#pragma once
// ICE settings of one connection: the STUN and TURN servers webrtcbin is given and the local
// addresses its nice agent binds.

#include <string>
#include <vector>

#include "common/result.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc::gst {

void configure_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers);

// UDP only, one socket per address, ports chosen by the system.
Result<void> bind_local_addresses(GstElement* webrtc, const std::vector<std::string>& addresses);

}  // namespace parlowind::rtc::gst
