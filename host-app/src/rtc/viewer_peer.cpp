/*
 * Builds the peer connection for one viewer and turns its callbacks into signaling messages and
 * session events. build_peer fills an engine configuration, hands a PeerHandler to the engine,
 * starts the data channel's reader and returns the tracks, senders and SSRCs together. From then
 * on the handler forwards ICE candidates to signal_out and reports connection changes through
 * events. It also raises the shared key frame flag when the viewer connects.
 */
#include "rtc/viewer_peer.hpp"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "rtc/data_channel_task.hpp"
#include "rtc/viewer_link.hpp"
#include "rtc/webrtc_gst.hpp"

namespace parlowind::rtc {

std::vector<std::string> peer_local_addresses(const std::optional<std::string>& lan_address) {
    std::vector<std::string> out{"127.0.0.1"};
    // The loopback entry comes first and appears once: a missing, empty or loopback LAN address
    // leaves a list of one.
    if (lan_address && !lan_address->empty() && *lan_address != "127.0.0.1") out.push_back(*lan_address);
    return out;
}

nlohmann::json ice_candidate_message(const IceCandidateInit& candidate) {
    nlohmann::json message = nlohmann::json::object();
    message["candidate"] = candidate.candidate;
    // An absent field is sent as an explicit null, so both keys are present in every message. The
    // test is on the optional, not its value, so index 0 stays 0.
    message["sdp_mid"] = candidate.sdp_mid ? nlohmann::json(*candidate.sdp_mid) : nlohmann::json(nullptr);
    message["sdp_mline_index"] =
        candidate.sdp_mline_index ? nlohmann::json(*candidate.sdp_mline_index) : nlohmann::json(nullptr);
    message["type"] = "ice_candidate";
    return message;
}

std::optional<std::string> connection_state_status(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::Connected: return "P2P соединение установлено";
        case PeerConnectionState::Disconnected: return "Связь со зрителем потеряна";
        case PeerConnectionState::Failed: return "P2P не установилось: проверьте NAT/TURN";
        // The remaining states yield no text, and on_connection_state then sends no event.
        default: return std::nullopt;
    }
}

void PeerHandler::on_ice_candidate(const IceCandidateInit& candidate) {
    (void)signal_out.send(ice_candidate_message(candidate));
}

void PeerHandler::on_connection_state(PeerConnectionState state) {
    // Every viewer connection (also a second one after a disconnection) starts with a key frame.
    if (state == PeerConnectionState::Connected && keyframe_request) keyframe_request->store(true);
    if (auto text = connection_state_status(state)) {
        (void)events.send(SessionEvent{SessionEvent::Status{*text}});
    }
}

namespace {

// SSRCs carry no security meaning; a per-thread generator is enough.
uint32_t random_ssrc() {
    // Seeded once per thread, so concurrent callers share no generator state and need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}

}  // namespace

boost::asio::awaitable<Result<ViewerPeer>> build_peer(std::vector<IceServer> ice_servers,
                                                      Sender<nlohmann::json> signal_out,
                                                      Sender<SessionEvent> events, SharedFlag keyframe_request,
                                                      uint32_t fps, bool av1) {
    EngineConfig config;
    config.ice_servers = std::move(ice_servers);
    config.local_addresses = peer_local_addresses(local_ip_address());
    config.av1 = av1;
    config.video_ssrc = random_ssrc();
    // Audio and video need distinct SSRCs, since RTP tells streams apart by them; a collision is
    // drawn again.
    config.audio_ssrc = random_ssrc();
    while (config.audio_ssrc == config.video_ssrc) config.audio_ssrc = random_ssrc();

    // events is copied here because the data channel's reader takes it below; the other two have
    // their last use.
    PeerHandler handler{events, std::move(signal_out), std::move(keyframe_request)};
    auto [channel_tx, channel_rx] = make_channel<DataChannelEvent>();
    auto parts = co_await build_engine_peer(std::move(config), std::move(handler), std::move(channel_tx));
    // A failure returns before the reader is spawned, so no detached task is left behind.
    if (!parts) co_return make_error(parts.error());

    // The channel's reader lives until the channel closes; nobody joins it.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, data_channel_task(std::move(channel_rx), std::move(events)),
                          boost::asio::detached);

    ViewerPeer peer;
    peer.peer = parts->peer;
    peer.video_track = parts->video_track;
    peer.video_sender = parts->video_sender;
    peer.audio_track = parts->audio_track;
    peer.audio_sender = parts->audio_sender;
    peer.control = parts->control;
    // The SSRCs are read back from the tracks, as config was moved into the engine call.
    peer.video_ssrc = peer.video_track->ssrc();
    peer.fps = fps;
    peer.audio_ssrc = peer.audio_track->ssrc();
    peer.av1 = av1;
    co_return peer;
}

}  // namespace parlowind::rtc
