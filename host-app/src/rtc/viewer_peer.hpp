#pragma once
// The host's WebRTC connection to one viewer: the ICE server list from the signaling server,
// and a peer connection that offers one video codec (H.264 or AV1), Opus and the "control"
// data channel. The session loop sees only the small interface below; the WebRTC engine
// behind it lives in the rtc module's own files.
//
// Threads: build_peer, fetch_ice_servers and every call on a ViewerPeer belong to the session
// loop's task. The engine calls back on its own threads; those callbacks only push into
// SignalOut and the event channel and store the key-frame flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::rtc {

// ---- ICE servers -------------------------------------------------------------------------

struct IceServer {
    std::vector<std::string> urls;  // at least one
    std::string username;           // empty when none
    std::string credential;         // empty when none
    bool operator==(const IceServer&) const = default;
};

// Host of the built-in STUN entry (port 19302); PARLOWIND_STUN_HOST overrides it.
inline constexpr std::string_view kDefaultStunHost = "stun.l.google.com";

// How long the configuration request may take before the built-in list is used.
inline constexpr std::chrono::milliseconds kIceConfigTimeout{4000};

// The built-in list: one entry "stun:{host}:19302" without user name or credential.
std::vector<IceServer> builtin_ice_servers(std::string_view stun_host);
// The same with the configured STUN host.
std::vector<IceServer> builtin_ice_servers();

// The texts among the elements of a JSON array, in order; other elements are skipped.
std::vector<std::string> json_string_list(const nlohmann::json& array);

// Reads a configuration answer body; none when it gives no usable entry (the caller falls
// back to the built-in list).
std::optional<std::vector<IceServer>> parse_ice_config(std::string_view body);

// GET {server}/api/config and its "ice_servers"; never fails: every problem (no answer within
// `timeout` included) gives `builtin_ice_servers()`. Runs the HTTP exchange on the blocking
// pool and resumes on the caller's executor.
boost::asio::awaitable<std::vector<IceServer>> fetch_ice_servers(
    std::string server, std::chrono::milliseconds timeout = kIceConfigTimeout);

// The same exchange on the calling thread, with an explicit built-in list.
std::vector<IceServer> fetch_ice_servers_blocking(std::string_view server, std::chrono::milliseconds timeout,
                                                  const std::vector<IceServer>& builtin);

// ---- What the connection offers ----------------------------------------------------------

inline constexpr uint8_t kH264PayloadType = 102;
inline constexpr uint8_t kAv1PayloadType = 104;
inline constexpr uint8_t kOpusPayloadType = 111;
inline constexpr std::string_view kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e02a";
inline constexpr std::string_view kAv1Fmtp = "level-idx=5;profile=0;tier=0";
inline constexpr std::string_view kOpusFmtp = "minptime=10;useinbandfec=1";
inline constexpr std::string_view kVideoTrackId = "parlowind-video";
inline constexpr std::string_view kAudioTrackId = "parlowind-audio";
inline constexpr std::string_view kStreamId = "parlowind-stream";
inline constexpr std::string_view kControlLabel = "control";

// The UDP addresses the connection binds (port 0: the system picks): "127.0.0.1" always, then
// the LAN address when there is one other than loopback. Never a wildcard.
std::vector<std::string> peer_local_addresses(const std::optional<std::string>& lan_address);

// ---- Engine vocabulary, free of the engine's own types -----------------------------------

// The peer connection's state, in the engine's order.
enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// Whether the viewer's DTLS certificate is the one its applied answer names. The engine
// decides when DTLS is up; until then nothing is known, and a refusal is final.
struct PeerVerification {
    enum class State { Pending, Verified, Refused };
    State state = State::Pending;
    std::string reason;  // why it was refused
};

// A local or remote ICE candidate in its JSON form.
struct IceCandidateInit {
    std::string candidate;                   // "candidate:..." (empty: end of candidates)
    std::optional<std::string> sdp_mid;      // media-stream id
    std::optional<uint16_t> sdp_mline_index; // media-line index
    bool operator==(const IceCandidateInit&) const = default;
};

// A session description the engine accepted as text (see parse_answer).
struct SessionDescription {
    enum class Type { Offer, Answer };
    Type type = Type::Answer;
    std::string sdp;
};

// Parses the viewer's answer; the error carries the parser's text.
Result<SessionDescription> parse_answer(std::string sdp);

// One negotiated codec of a sender.
struct RtpCodecParameters {
    uint8_t payload_type = 0;
    std::string mime_type;  // "video/H264", "video/AV1", "audio/opus"
    uint32_t clock_rate = 0;
    bool operator==(const RtpCodecParameters&) const = default;
};

struct RtpSendParameters {
    std::vector<RtpCodecParameters> codecs;  // empty before an answer, or when the viewer refused the media
};

// Statistics of one connection. Values the engine did not report are absent.
struct RemoteInboundRtpStats {
    uint32_t ssrc = 0;                       // our stream the viewer reports on
    std::optional<double> fraction_lost;     // 0..1, from the viewer's last receiver report
    std::optional<double> round_trip_time;   // seconds
};
struct OutboundRtpStats {
    uint32_t ssrc = 0;
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    uint32_t pli_count = 0;   // key-frame requests the viewer sent (picture loss)
    uint32_t fir_count = 0;   // key-frame requests the viewer sent (full intra request)
    uint32_t nack_count = 0;
};
struct StatsReport {
    std::vector<RemoteInboundRtpStats> remote_inbound;
    std::vector<OutboundRtpStats> outbound;
};

// ---- Connection objects ------------------------------------------------------------------

// A send-only track fed with encoded samples.
class SampleTrack {
public:
    virtual ~SampleTrack() = default;
    // One sample: the bytes are copied. Video: one H.264 NAL unit (no start code; the units of
    // an access unit carry duration zero except the last, which ends the access unit) or one
    // AV1 temporal unit. Audio: one Opus packet. RTP time stamps follow the durations written
    // (samples of one access unit share a stamp); `timestamp` is the capture instant. Never
    // waits; before the answer the engine keeps only a bounded backlog.
    virtual Result<void> write_sample(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point timestamp,
                                      std::chrono::nanoseconds duration) = 0;
    virtual std::string_view id() const = 0;
    virtual uint32_t ssrc() const = 0;
};

// The sending side of one transceiver: what the negotiation produced.
class RtpSender {
public:
    virtual ~RtpSender() = default;
    // The codecs of the applied answer for this track (first = the one in use); an error when
    // the parameters cannot be read.
    virtual Result<RtpSendParameters> parameters() const = 0;
};

// The "control" data channel: ordered, reliable, announced in-band.
class DataChannel {
public:
    virtual ~DataChannel() = default;
    // One text message; an error when the channel is not open (the loop ignores results).
    virtual Result<void> send_text(std::string text) = 0;
    virtual std::string label() const = 0;
    virtual bool is_open() const = 0;
};

class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    // SDP texts as set; none before they are set.
    virtual std::optional<std::string> local_description() const = 0;
    virtual std::optional<std::string> remote_description() const = 0;
    virtual boost::asio::awaitable<Result<void>> set_remote_description(SessionDescription description) = 0;
    // Added by media-line index, else by mid (looked up in the descriptions).
    virtual boost::asio::awaitable<Result<void>> add_ice_candidate(IceCandidateInit candidate) = 0;
    virtual boost::asio::awaitable<StatsReport> get_stats() = 0;
    // Stops media and ICE and waits until the engine has let go; safe to call twice.
    virtual boost::asio::awaitable<void> close() = 0;
    virtual PeerConnectionState connection_state() const = 0;
    // Media and the verification code wait for Verified; the engine never reports a refused
    // connection as connected.
    virtual PeerVerification verification() const = 0;
};

// ---- The peer handler: the engine's two callbacks that the session cares about -----------

// {"candidate", "sdp_mid" (text or null), "sdp_mline_index" (integer or null), "type": "ice_candidate"}.
nlohmann::json ice_candidate_message(const IceCandidateInit& candidate);

// The status text for a state, if it has one.
std::optional<std::string> connection_state_status(PeerConnectionState state);

struct PeerHandler {
    Sender<SessionEvent> events;
    Sender<nlohmann::json> signal_out;
    SharedFlag keyframe_request;

    // Sends the candidate on SignalOut (a closed channel drops it).
    void on_ice_candidate(const IceCandidateInit& candidate);
    // Connected: request a key frame, then the status; disconnected and failed: their status.
    void on_connection_state(PeerConnectionState state);
};

// ---- The viewer's connection as the session loop keeps it --------------------------------

struct ViewerPeer {
    std::optional<std::chrono::steady_clock::time_point> last_frame_at;
    std::shared_ptr<PeerConnection> peer;
    std::shared_ptr<SampleTrack> video_track;
    std::shared_ptr<RtpSender> video_sender;
    std::shared_ptr<SampleTrack> audio_track;
    std::shared_ptr<RtpSender> audio_sender;
    std::shared_ptr<DataChannel> control;  // null: no channel
    uint32_t video_ssrc = 0;
    uint32_t fps = 0;
    uint32_t audio_ssrc = 0;
    bool video_ready = false;
    uint8_t video_payload_type = 0;
    bool audio_ready = false;
    uint8_t audio_payload_type = 0;
    bool av1 = false;
};

// Builds the connection with its tracks, the "control" channel (its reader task started on
// the caller's executor) and the offer set as local description. The error carries the
// engine's text for the step that failed.
boost::asio::awaitable<Result<ViewerPeer>> build_peer(std::vector<IceServer> ice_servers,
                                                      Sender<nlohmann::json> signal_out,
                                                      Sender<SessionEvent> events, SharedFlag keyframe_request,
                                                      uint32_t fps, bool av1);

}  // namespace parlowind::rtc
