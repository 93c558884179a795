#include "rtc/viewer_peer.hpp"

namespace parlowind::rtc {

std::vector<std::string> peer_local_addresses(const std::optional<std::string>& lan_address) {
    std::vector<std::string> out{"127.0.0.1"};
    if (lan_address && !lan_address->empty() && *lan_address != "127.0.0.1") out.push_back(*lan_address);
    return out;
}

nlohmann::json ice_candidate_message(const IceCandidateInit& candidate) {
    nlohmann::json message = nlohmann::json::object();
    message["candidate"] = candidate.candidate;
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

}  // namespace parlowind::rtc
