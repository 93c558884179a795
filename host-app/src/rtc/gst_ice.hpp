#pragma once
// ICE settings of one connection: the STUN and TURN servers webrtcbin is given and the local
// addresses its nice agent binds.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc::gst {

void configure_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers);

// UDP only, one socket per address, ports chosen by the system.
Result<void> bind_local_addresses(GstElement* webrtc, const std::vector<std::string>& addresses);

// webrtcbin hands the outcome of some ICE work (the name lookup of a candidate) to GLib's
// default main context, and its ICE agent, with its thread and sockets, lives until that
// outcome is dispatched. Only the tray turns that context, and not always; so a connection
// being taken down is followed until its agent is gone, turning the context meanwhile.
inline constexpr std::chrono::seconds kIceReleaseLimit{20};

class IceReleaseWatch {
public:
    // Watches the ICE agent of the pipeline's webrtcbin; made before the pipeline goes down.
    explicit IceReleaseWatch(GstElement* pipeline);
    // Once the pipeline is down: turns the default context until the agent is released
    // (at once, usually) or kIceReleaseLimit has passed; false then.
    bool wait();
    // Whether the agent is gone already.
    bool released() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace parlowind::rtc::gst
