#pragma once
// The WebRTC engine behind ViewerPeer: GStreamer's webrtcbin with libnice. Only
// webrtc_gst.cpp and the gst_* files see GStreamer; this interface speaks the vocabulary of
// viewer_peer.hpp.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "rtc/data_channel_task.hpp"
#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc {

struct EngineConfig {
    std::vector<IceServer> ice_servers;
    std::vector<std::string> local_addresses;  // UDP only, one socket each, system-chosen ports
    bool av1 = false;
    uint32_t video_ssrc = 0;
    uint32_t audio_ssrc = 0;
};

struct EngineParts {
    std::shared_ptr<PeerConnection> peer;
    std::shared_ptr<SampleTrack> video_track;
    std::shared_ptr<RtpSender> video_sender;
    std::shared_ptr<SampleTrack> audio_track;
    std::shared_ptr<RtpSender> audio_sender;
    std::shared_ptr<DataChannel> control;
};

// Loads the engine once and makes the DTLS certificate ahead of the first viewer (it takes a
// moment the first time). Safe to call from any thread, any number of times.
Result<void> init_webrtc_engine();

// The connection with its tracks and the "control" channel (whose events go to
// `control_events`), offer created and set as the local description. Steps fail with the
// engine's text.
boost::asio::awaitable<Result<EngineParts>> build_engine_peer(EngineConfig config, PeerHandler handler,
                                                              Sender<DataChannelEvent> control_events);

}  // namespace parlowind::rtc
