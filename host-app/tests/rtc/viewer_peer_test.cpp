/*
 * Tests the host's side of a viewer connection: the SDP offer, the handler that turns engine
 * callbacks into session events and signaling messages, and real connections on loopback to an
 * answering test peer. Loopback plays the signaling server: it hands the offer to the viewer,
 * brings the answer back and then passes candidates both ways whenever relay is called. Peer
 * operations run to their end through rt.run, while events and signals gather in channels that the
 * test drains by polling. The later tests put the same fixture through forged certificates, leaks,
 * floods and silent viewers.
 */
#include "rtc/viewer_peer.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "answerer.hpp"
#include "media/annexb.hpp"
#include "media/openh264_encoder.hpp"
#include "rtc/av1_rtp.hpp"
#include "rtc/control_messages.hpp"
#include "rtc/gst_peer.hpp"
#include "rtc/remote_candidates.hpp"

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AnsweringPeer;
using testing::wait_until;

constexpr auto kLong = 60s;  // generous: the machine may be loaded

using Runtime = testing::AsioThread;

// SDP lines end in CRLF; getline cuts at the LF and the CR is removed here, so the checks can
// compare bare text. A final line break adds no empty element.
std::vector<std::string> lines_of(const std::string& sdp) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The SDP cut into its session part (key "") and its media sections (key: the m= kind).
std::map<std::string, std::vector<std::string>> sections(const std::string& sdp) {
    std::map<std::string, std::vector<std::string>> out;
    std::string current;
    for (const auto& line : lines_of(sdp)) {
        // For "m=video 9 UDP/TLS/RTP/SAVPF 102" the first space is at 7, so substr(2, 5) gives
        // "video". Two sections of the same kind would run together under one key.
        if (line.starts_with("m=")) current = line.substr(2, line.find(' ') - 2);
        out[current].push_back(line);
    }
    return out;
}

// Compares whole lines, so an added parameter or a trailing blank counts as a miss.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Keeps the order of the SDP. Comparing the result with a full list therefore also catches extra,
// missing or reordered lines.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
}

// Both ends of what build_peer is given stay here, so messages wait in the receivers until a test
// takes them. The key frame flag starts false, so finding it true later shows that the connection
// raised it.
struct Channels {
    std::pair<Sender<json>, Receiver<json>> signal = make_channel<json>();
    std::pair<Sender<SessionEvent>, Receiver<SessionEvent>> events = make_channel<SessionEvent>();
    SharedFlag keyframe = make_flag(false);
};

// Runs build_peer to its end and passes its error on, so callers check the result before they
// touch the peer.
Result<ViewerPeer> build(Runtime& rt, Channels& ch, bool av1, uint32_t fps = 30) {
    return rt.run(build_peer({}, ch.signal.first, ch.events.first, ch.keyframe, fps, av1));
}

TEST(ViewerPeerOffer, H264OfferLineByLine) {
    Runtime rt;
    Channels ch;
    // 25 differs from the default of 30, which shows that the rate is carried through and not just
    // preset.
    auto peer = build(rt, ch, false, 25);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->fps, 25u);
    EXPECT_FALSE(peer->av1);
    EXPECT_FALSE(peer->video_ready);
    EXPECT_FALSE(peer->audio_ready);
    EXPECT_FALSE(peer->last_frame_at);
    // Audio and video share one transport through BUNDLE, so equal SSRCs would make the two
    // streams indistinguishable.
    EXPECT_NE(peer->video_ssrc, peer->audio_ssrc);
    ASSERT_TRUE(peer->control);
    EXPECT_EQ(peer->control->label(), "control");
    auto sdp = peer->peer->local_description();
    ASSERT_TRUE(sdp);
    EXPECT_TRUE(sdp->ends_with("\r\n"));
    EXPECT_FALSE(sdp->ends_with("\r\n\r\n")) << "a trailing empty line makes browsers refuse the offer";
    auto s = sections(*sdp);
    ASSERT_EQ(s.count("video"), 1u);
    ASSERT_EQ(s.count("audio"), 1u);
    ASSERT_EQ(s.count("application"), 1u);

    // The group names the mids of all three sections, in the order of the m= lines; a mid missing
    // here would need a transport of its own.
    EXPECT_TRUE(has_line(s[""], "a=group:BUNDLE video0 audio1 application2")) << *sdp;
    const auto& v = s["video"];
    EXPECT_TRUE(v[0].starts_with("m=video ") && v[0].find(" UDP/TLS/RTP/SAVPF 102") != std::string::npos) << v[0];
    EXPECT_TRUE(has_line(v, "a=rtpmap:102 H264/90000"));
    // The parameter lists are compared as written: some answerers match them as text.
    EXPECT_TRUE(has_line(v, "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e02a"))
        << *sdp;
    // The order counts too, because the whole list is compared.
    EXPECT_EQ(lines_starting(v, "a=rtcp-fb:"),
              (std::vector<std::string>{"a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 transport-cc"}));
    EXPECT_TRUE(has_line(v, "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid"));
    EXPECT_TRUE(has_line(v, "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"));
    EXPECT_TRUE(has_line(v, "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"));
    EXPECT_TRUE(has_line(v, "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
    EXPECT_TRUE(has_line(v, "a=msid:parlowind-stream parlowind-video")) << *sdp;
    EXPECT_TRUE(has_line(v, "a=sendonly"));
    EXPECT_TRUE(has_line(v, "a=mid:video0"));
    // The SSRC in the SDP must be the one the peer reports, since statistics are later matched by
    // it. The space after the number keeps 123 from matching a line for 1234.
    bool video_ssrc = false;
    for (const auto& l : v) {
        if (l.starts_with("a=ssrc:" + std::to_string(peer->video_ssrc) + " ")) video_ssrc = true;
        // An msid given per SSRC has to agree with the section's a=msid line; an offer without
        // such lines passes.
        if (l.starts_with("a=ssrc:") && l.find(" msid:") != std::string::npos) {
            EXPECT_TRUE(l.ends_with(" msid:parlowind-stream parlowind-video")) << l;
        }
    }
    EXPECT_TRUE(video_ssrc);
    // The first and the last find are at the same place only if the text occurs once, and the
    // rtpmap check above has shown that it does occur.
    EXPECT_EQ(sdp->find("H264/90000"), sdp->rfind("H264/90000")) << "one video codec";
    EXPECT_EQ(sdp->find("AV1"), std::string::npos);

    const auto& a = s["audio"];
    EXPECT_TRUE(a[0].find(" UDP/TLS/RTP/SAVPF 111") != std::string::npos) << a[0];
    EXPECT_TRUE(has_line(a, "a=rtpmap:111 OPUS/48000/2"));
    EXPECT_TRUE(has_line(a, "a=fmtp:111 minptime=10;useinbandfec=1")) << *sdp;
    // Unlike video, audio offers no NACK or PLI, so lost sound is not asked for again.
    EXPECT_EQ(lines_starting(a, "a=rtcp-fb:"), std::vector<std::string>{"a=rtcp-fb:111 transport-cc"});
    EXPECT_TRUE(has_line(a, "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid"));
    EXPECT_TRUE(has_line(a, "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
    EXPECT_TRUE(has_line(a, "a=msid:parlowind-stream parlowind-audio"));
    EXPECT_TRUE(has_line(a, "a=sendonly"));
    bool audio_ssrc = false;
    for (const auto& l : a) audio_ssrc |= l.starts_with("a=ssrc:" + std::to_string(peer->audio_ssrc) + " ");
    EXPECT_TRUE(audio_ssrc);

    const auto& d = s["application"];
    EXPECT_TRUE(d[0].find("UDP/DTLS/SCTP webrtc-datachannel") != std::string::npos) << d[0];
    bool fingerprint = false;
    // The fingerprint may stand in the session part or in a media section, so the whole SDP is
    // searched.
    for (const auto& l : lines_of(*sdp)) {
        if (l.starts_with("a=fingerprint:sha-256 ")) fingerprint = true;
        EXPECT_FALSE(l.starts_with("a=candidate:")) << "candidates are trickled";
    }
    EXPECT_TRUE(fingerprint);
    rt.run(peer->peer->close());
}

// An answerer chooses among the codecs offered, so an AV1 offer that still named H264 could end up
// with the wrong one. The checks for absence therefore matter as much as those for presence.
TEST(ViewerPeerOffer, Av1OfferHasNoH264) {
    Runtime rt;
    Channels ch;
    auto peer = build(rt, ch, true);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_TRUE(peer->av1);
    auto sdp = *peer->peer->local_description();
    auto s = sections(sdp);
    const auto& v = s["video"];
    EXPECT_TRUE(v[0].find(" UDP/TLS/RTP/SAVPF 104") != std::string::npos) << v[0];
    EXPECT_TRUE(has_line(v, "a=rtpmap:104 AV1/90000"));
    EXPECT_TRUE(has_line(v, "a=fmtp:104 level-idx=5;profile=0;tier=0")) << sdp;
    EXPECT_EQ(lines_starting(v, "a=rtcp-fb:"),
              (std::vector<std::string>{"a=rtcp-fb:104 nack", "a=rtcp-fb:104 nack pli", "a=rtcp-fb:104 transport-cc"}));
    EXPECT_EQ(sdp.find("H264"), std::string::npos);
    // The leading blank looks for the payload type as it stands in a list, not for these digits in
    // the middle of a longer number.
    EXPECT_EQ(sdp.find(" 102"), std::string::npos);
    EXPECT_TRUE(has_line(s["audio"], "a=rtpmap:111 OPUS/48000/2"));
    rt.run(peer->peer->close());
}

// nlohmann::json sorts its keys, so "type" comes last whatever the order of filling. An unknown
// mid or index is sent as null, not left out.
TEST(ViewerPeerHandler, CandidateMessages) {
    EXPECT_EQ(ice_candidate_message({"candidate:1 1 UDP 2 127.0.0.1 5000 typ host", "video0", 0}).dump(),
              R"({"candidate":"candidate:1 1 UDP 2 127.0.0.1 5000 typ host","sdp_mid":"video0","sdp_mline_index":0,"type":"ice_candidate"})");
    EXPECT_EQ(ice_candidate_message({"candidate:x", std::nullopt, std::nullopt}).dump(),
              R"({"candidate":"candidate:x","sdp_mid":null,"sdp_mline_index":null,"type":"ice_candidate"})");
}

// Three states have something to tell the user, and Connected alone also asks for a key frame,
// since a viewer that has just joined cannot decode from the middle of a stream. The other states
// stay silent.
TEST(ViewerPeerHandler, ConnectionStates) {
    struct Case {
        PeerConnectionState state;
        std::optional<std::string> status;
        bool keyframe;
    };
    const std::vector<Case> cases = {
        {PeerConnectionState::Connected, "P2P соединение установлено", true},
        {PeerConnectionState::Disconnected, "Связь со зрителем потеряна", false},
        {PeerConnectionState::Failed, "P2P не установилось: проверьте NAT/TURN", false},
        {PeerConnectionState::New, std::nullopt, false},
        {PeerConnectionState::Connecting, std::nullopt, false},
        {PeerConnectionState::Closed, std::nullopt, false},
        {PeerConnectionState::Unspecified, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // New channels and a new flag for each row, so an event or a request left by one state
        // cannot be taken for the next one's.
        auto [tx, rx] = make_channel<SessionEvent>();
        auto [stx, srx] = make_channel<json>();
        PeerHandler handler{tx, stx, make_flag(false)};
        handler.on_connection_state(c.state);
        EXPECT_EQ(handler.keyframe_request->load(), c.keyframe);
        auto event = rx.try_recv();
        if (c.status) {
            ASSERT_TRUE(event.value);
            ASSERT_TRUE(event.value->get<SessionEvent::Status>());
            EXPECT_EQ(event.value->get<SessionEvent::Status>()->text, *c.status);
        } else {
            EXPECT_FALSE(event.value);
        }
    }
    // A closed UI channel and SignalOut are no failure.
    auto [tx, rx] = make_channel<SessionEvent>();
    auto [stx, srx] = make_channel<json>();
    rx.close();
    srx.close();
    PeerHandler handler{tx, stx, make_flag(false)};
    handler.on_connection_state(PeerConnectionState::Connected);
    handler.on_ice_candidate({"candidate:x", "0", 0});
    // The key frame request does not hinge on anyone reading the status.
    EXPECT_TRUE(handler.keyframe_request->load());
}

// Loopback comes first in each result and is not listed twice when the route's own address is
// loopback as well.
TEST(ViewerPeerHandler, LocalAddresses) {
    EXPECT_EQ(peer_local_addresses(std::nullopt), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(peer_local_addresses("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(peer_local_addresses("192.168.1.20"), (std::vector<std::string>{"127.0.0.1", "192.168.1.20"}));
}

// Refused are text that is no SDP, an empty string, and a session part that is well formed but has
// no m= line and so nothing to negotiate.
TEST(ViewerPeerHandler, AnswerParsing) {
    EXPECT_FALSE(parse_answer("hello"));
    EXPECT_FALSE(parse_answer(""));
    EXPECT_FALSE(parse_answer("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n")) << "no media";
}

// The host's peer and a test viewer on loopback, with signaling done by the test.
class Loopback {
public:
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed build throws, which gtest reports as a failure of the test. The Runtime is kept by
    // reference and must outlive this object.
    Loopback(Runtime& rt, bool av1) : rt_(rt) {
        auto built = build(rt_, ch_, av1);
        if (!built) throw std::runtime_error(built.error());
        peer_ = std::move(*built);
    }
    // Tests that close the peer themselves cause a second close here, which the peer accepts.
    ~Loopback() {
        if (peer_.peer) rt_.run(peer_.peer->close());
    }

    // Offer, answer, then candidates both ways until both sides are connected.
    void connect() {
        apply_answer();
        // Candidates keep arriving on both sides during the wait, so they are relayed inside the
        // condition; a single relay beforehand would miss the late ones. Both ends are asked
        // because one can be connected before the other.
        bool up = wait_until(
            [&] {
                relay();
                return peer_.peer->connection_state() == PeerConnectionState::Connected && viewer_.connected();
            },
            kLong);
        ASSERT_TRUE(up) << "no connection on loopback";
        // The counterpart of the forged certificate test: with an unchanged answer the check must
        // have succeeded by the time the connection counts as up.
        EXPECT_EQ(peer_.peer->verification().state, PeerVerification::State::Verified);
    }

    // The viewer's answer as the host gets it, changed on the way by `edit` when given.
    void apply_answer(const std::function<std::string(std::string)>& edit = {}) {
        // The offer must be answered first, then parsed, then set on the host. Tests that need a
        // damaged answer use this directly, since connect would wait for a connection that never
        // comes.
        auto answer = viewer_.answer(*peer_.peer->local_description());
        ASSERT_TRUE(answer) << answer.error();
        if (edit) *answer = edit(*answer);
        auto parsed = parse_answer(*answer);
        ASSERT_TRUE(parsed) << parsed.error();
        auto set = rt_.run(peer_.peer->set_remote_description(*parsed));
        ASSERT_TRUE(set) << set.error();
        ASSERT_TRUE(peer_.peer->remote_description());
        // The senders are asked after the answer is set, because the answer decides which codec
        // and payload type were agreed on.
        ready(peer_.video_sender, peer_.video_ready, peer_.video_payload_type);
        ready(peer_.audio_sender, peer_.audio_ready, peer_.audio_payload_type);
    }

    // Passes on what is there now and returns without waiting, so it has to be called again until
    // the connection is up. The host's candidates come as JSON from the signal channel and are
    // also kept for later checks; the viewer's go straight to the engine.
    void relay() {
        while (auto m = ch_.signal.second.try_recv().value) {
            host_candidates_.push_back(*m);
            IceCandidateInit c;
            c.candidate = (*m)["candidate"].get<std::string>();
            // The message may carry null for the index or the mid; the field then stays unset
            // instead of turning into 0 or an empty name.
            if ((*m)["sdp_mline_index"].is_number()) c.sdp_mline_index = (*m)["sdp_mline_index"].get<uint16_t>();
            if ((*m)["sdp_mid"].is_string()) c.sdp_mid = (*m)["sdp_mid"].get<std::string>();
            viewer_.add_candidate(c);
        }
        for (const auto& c : viewer_.take_candidates()) {
            auto added = rt_.run(peer_.peer->add_ice_candidate(c));
            EXPECT_TRUE(added) << added.error();
        }
    }

    // Moves new events into the history and returns a copy of all of it, so looking for one event
    // does not lose the others.
    std::vector<SessionEvent> drain_events() {
        while (auto e = ch_.events.second.try_recv().value) events_.push_back(std::move(*e));
        return events_;
    }

    // Searches the whole history: the answer is whether the status has come since the start, not
    // whether it is the latest. A status found once is found again by later calls.
    bool saw_status(const std::string& text) {
        for (const auto& e : drain_events()) {
            if (auto s = e.get<SessionEvent::Status>(); s && s->text == text) return true;
        }
        return false;
    }

    ViewerPeer& peer() { return peer_; }
    AnsweringPeer& viewer() { return viewer_; }
    Channels& channels() { return ch_; }
    const std::vector<json>& host_candidates() const { return host_candidates_; }

private:
    // Takes the first agreed codec. With none the flag is false and pt keeps its old value, so the
    // flag has to be read first.
    static void ready(const std::shared_ptr<RtpSender>& sender, bool& flag, uint8_t& pt) {
        auto params = sender->parameters();
        flag = params && !params->codecs.empty();
        if (flag) pt = params->codecs[0].payload_type;
    }

    Runtime& rt_;
    // Declared before the peer, so the channels exist when the constructor builds it and are
    // destroyed after it.
    Channels ch_;
    ViewerPeer peer_;
    AnsweringPeer viewer_;
    std::vector<json> host_candidates_;
    std::vector<SessionEvent> events_;
};

// I420 test pictures that change every frame.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, int n) {
    // A full plane of brightness and two colour planes of a quarter each: 320x240 needs 76800 + 2
    // * 19200 = 115200 bytes. Width and height must be even.
    std::vector<uint8_t> out(w * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out[y * w + x] = uint8_t((x + y + n * 4) & 0xff);
    // Both colour planes get one value that runs from 128, which is neutral, to 143 and starts
    // over, so the colour changes from picture to picture too.
    std::fill(out.begin() + w * h, out.end(), uint8_t(128 + (n % 16)));
    return out;
}

// One packet of 20 ms: 960 samples per channel at 48 kHz of a 440 Hz tone, the same left and
// right. Samples are counted from n * 960, so packets with successive n join without a jump in the
// wave.
std::vector<uint8_t> opus_packet(OpusEncoder* enc, int n) {
    std::vector<int16_t> pcm(960 * 2);
    for (size_t i = 0; i < 960; ++i) {
        auto v = int16_t(8000 * std::sin(2 * M_PI * 440 * double(n * 960 + i) / 48000));
        pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::vector<uint8_t> out(4000);
    int size = opus_encode(enc, pcm.data(), 960, out.data(), int(out.size()));
    // opus_encode returns a negative number on failure; the result is then an empty packet.
    out.resize(size > 0 ? size_t(size) : 0);
    return out;
}

// The full path in one connection: negotiation, candidates, the control channel, media compared
// with what was sent, and last the loss, because dropping packets earlier would spoil the
// comparison.
TEST(ViewerPeerLoopback, H264AndOpusArriveAndDecodeControlBothWaysStatsSeeLoss) {
    Runtime rt;
    Loopback lb(rt, false);
    lb.connect();
    EXPECT_TRUE(lb.peer().video_ready);
    EXPECT_EQ(lb.peer().video_payload_type, kH264PayloadType);
    EXPECT_TRUE(lb.peer().audio_ready);
    EXPECT_EQ(lb.peer().audio_payload_type, kOpusPayloadType);
    EXPECT_TRUE(wait_until([&] { return lb.saw_status("P2P соединение установлено"); }, kLong));
    EXPECT_TRUE(lb.channels().keyframe->load()) << "a new viewer connection asks for a key frame";

    // Every host candidate named its media line and mid.
    ASSERT_FALSE(lb.host_candidates().empty());
    for (const auto& c : lb.host_candidates()) {
        EXPECT_EQ(c["type"], "ice_candidate");
        EXPECT_TRUE(c["candidate"].get<std::string>().starts_with("candidate:")) << c.dump();
        EXPECT_TRUE(c["sdp_mline_index"].is_number_unsigned()) << c.dump();
        EXPECT_TRUE(c["sdp_mid"].is_string()) << c.dump();
        EXPECT_EQ(c["candidate"].get<std::string>().find(" TCP "), std::string::npos) << "UDP only";
    }

    // Data channel, both ways.
    ASSERT_TRUE(wait_until([&] { return lb.viewer().channel_open() && lb.peer().control->is_open(); }, kLong));
    EXPECT_EQ(lb.viewer().channel_label(), "control");
    EXPECT_TRUE(wait_until([&] { return lb.saw_status("P2P DataChannel открыт"); }, kLong));
    std::string pause = encode_control(ControlMessage::Pause{true});
    EXPECT_TRUE(lb.peer().control->send_text(pause));
    // The message names no sender, so the "viewer" expected below is filled in on the host's side.
    ASSERT_TRUE(lb.viewer().send_text(R"({"t":"chat","text":"привет","ts":42})"));
    EXPECT_TRUE(wait_until([&] { return !lb.viewer().received_texts().empty(); }, kLong));
    EXPECT_EQ(lb.viewer().received_texts().at(0), pause);
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& e : lb.drain_events()) {
                if (auto c = e.get<SessionEvent::Chat>(); c && c->text == "привет" && c->from == "viewer" && c->ts == 42)
                    return true;
            }
            return false;
        },
        kLong));

    // Media: 3 s of 30 fps video and 20 ms Opus, written as the session loop writes them.
    auto encoder = media::OpenH264Encoder::create(1500, 30);
    ASSERT_TRUE(encoder) << encoder.error();
    int err = 0;
    OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<std::vector<uint8_t>> sent_units;
    auto start = std::chrono::steady_clock::now();
    // The timestamps are 33 ms apart, but the loop sleeps 20 ms per frame and so sends faster than
    // real time.
    for (int frame = 0; frame < 90; ++frame) {
        auto au = (*encoder)->encode(picture(320, 240, frame), 320, 240, frame * 33);
        ASSERT_TRUE(au);
        // The encoder may give nothing for a picture; such a frame is not written and must not be
        // counted among those to arrive.
        if (!au->empty()) {
            auto nals = media::split_annexb_nals(*au);
            for (size_t i = 0; i < nals.size(); ++i) {
                // The NAL units of one picture share its time, and only the last carries a
                // duration: three units get 0, 0 and 33,333,333 ns, which adds up to one frame and
                // not three.
                auto duration = i + 1 == nals.size() ? std::chrono::nanoseconds(33'333'333) : 0ns;
                EXPECT_TRUE(lb.peer().video_track->write_sample(nals[i], start + frame * 33ms, duration));
            }
            sent_units.push_back(*au);
        }
        auto packet = opus_packet(opus, frame);
        EXPECT_TRUE(lb.peer().audio_track->write_sample(packet, std::chrono::steady_clock::now(), 20ms));
        std::this_thread::sleep_for(20ms);
        // One more packet on every third frame: 90 + 30 = 120 packets go out, and the 110 expected
        // below leave some slack.
        if (frame % 3 == 0) {
            packet = opus_packet(opus, 1000 + frame);
            EXPECT_TRUE(lb.peer().audio_track->write_sample(packet, std::chrono::steady_clock::now(), 20ms));
        }
    }
    opus_encoder_destroy(opus);
    ASSERT_TRUE(wait_until([&] { return lb.viewer().h264_access_units().size() >= sent_units.size(); }, kLong))
        << lb.viewer().h264_access_units().size() << " of " << sent_units.size();
    // Access units arrive whole, multi-slice pictures included (the receiver's parser adds an
    // access-unit delimiter, which is left out here).
    auto units_of = [](std::span<const uint8_t> au) {
        std::vector<std::vector<uint8_t>> out;
        for (auto nal : media::split_annexb_nals(au)) {
            // The low five bits of the first byte are the H.264 unit type: 0x09 is type 9 and is
            // left out, while 0x65, type 5, is kept.
            if (!nal.empty() && (nal[0] & 0x1f) != 9) out.emplace_back(nal.begin(), nal.end());
        }
        return out;
    };
    auto got = lb.viewer().h264_access_units();
    // The wait above made sure that at least this many units arrived, so got[i] is within range.
    for (size_t i = 0; i < sent_units.size(); ++i) {
        EXPECT_EQ(units_of(got[i]), units_of(sent_units[i])) << "unit " << i;
    }
    // One frame less than was sent, since a decoder may still hold back the last picture.
    EXPECT_TRUE(wait_until([&] { return lb.viewer().decoded_video_frames() >= sent_units.size() - 1; }, kLong))
        << lb.viewer().decoded_video_frames();
    EXPECT_TRUE(wait_until([&] { return lb.viewer().opus_packets() >= 110; }, kLong)) << lb.viewer().opus_packets();
    EXPECT_TRUE(wait_until([&] { return lb.viewer().decoded_audio_samples() >= 110 * 960; }, kLong));
    // Id 4 is the one the offer maps to the transport-wide extension; here it must show up in
    // packets that really arrived.
    auto ids = lb.viewer().video_extension_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 4), ids.end()) << "transport-wide sequence numbers";

    // Loss made in user space shows in the viewer's reports.
    lb.viewer().set_rtp_drop_fraction(0.3);
    // A receiver report covers the packets expected since the one before, so media must keep
    // flowing while the loss is awaited. Each pass sends a little of both kinds and then reads the
    // statistics.
    bool seen = wait_until(
        [&] {
            auto packet = std::vector<uint8_t>(200, 0x55);
            packet[0] = 0xfc;  // an Opus frame header; contents do not matter for the report
            (void)lb.peer().audio_track->write_sample(packet, std::chrono::steady_clock::now(), 20ms);
            // 0x41 marks an ordinary H.264 slice and the rest is made up: the packet has to be
            // counted, not decoded.
            std::vector<uint8_t> filler = {0x41, 0x9a, 0x00, 0x11, 0x22};
            (void)lb.peer().video_track->write_sample(filler, std::chrono::steady_clock::now(), 33ms);
            auto stats = rt.run(lb.peer().peer->get_stats());
            for (const auto& r : stats.remote_inbound) {
                // Loss on either stream is enough. The round trip time must be there as well, and
                // it becomes known only once the viewer's reports answer the host's own.
                if ((r.ssrc == lb.peer().audio_ssrc || r.ssrc == lb.peer().video_ssrc) && r.fraction_lost &&
                    *r.fraction_lost > 0 && r.round_trip_time) {
                    return true;
                }
            }
            return false;
        },
        kLong);
    EXPECT_TRUE(seen) << "dropped " << lb.viewer().dropped_rtp_packets();
    // Ties the reported loss to packets the viewer dropped on purpose.
    EXPECT_GT(lb.viewer().dropped_rtp_packets(), 0u);
    auto stats = rt.run(lb.peer().peer->get_stats());
    bool outbound = false;
    for (const auto& o : stats.outbound) outbound |= o.ssrc == lb.peer().video_ssrc && o.packets_sent > 0;
    EXPECT_TRUE(outbound);
}

// The viewer shows a certificate other than the one its answer names (as anyone sitting in
// between would): the engine refuses it once DTLS is up, never calls the connection connected
// and asks for no key frame.
TEST(ViewerPeerLoopback, AViewerShowingAnotherCertificateIsRefused) {
    Runtime rt;
    Loopback lb(rt, false);
    EXPECT_EQ(lb.peer().peer->verification().state, PeerVerification::State::Pending);
    lb.apply_answer([](std::string answer) {
        // The fingerprint may be repeated in several sections, so each occurrence is changed; one
        // left as it was could still match.
        for (auto at = answer.find("a=fingerprint:sha-256 "); at != std::string::npos;
             at = answer.find("a=fingerprint:sha-256 ", at + 1)) {
            // 22 is the length of the text searched for, so i starts at the first digit. Each hex
            // digit is sure to change: 7 becomes 8 and anything else becomes 7, so "A7:3F" turns
            // into "78:77". The colons stay, and the answer still parses.
            for (auto i = at + 22; i < answer.size() && answer[i] != '\r' && answer[i] != '\n'; ++i) {
                if (std::isxdigit(static_cast<unsigned char>(answer[i]))) answer[i] = answer[i] == '7' ? '8' : '7';
            }
        }
        return answer;
    });
    // The certificate is seen only in the DTLS handshake, which needs a working ICE path first, so
    // candidates are relayed here as well. connect is no use, as it waits for the state that must
    // not come.
    ASSERT_TRUE(wait_until(
        [&] {
            lb.relay();
            return lb.peer().peer->verification().state != PeerVerification::State::Pending;
        },
        kLong));
    auto verification = lb.peer().peer->verification();
    EXPECT_EQ(verification.state, PeerVerification::State::Refused);
    EXPECT_NE(verification.reason.find("certificate"), std::string::npos) << verification.reason;
    EXPECT_NE(lb.peer().peer->connection_state(), PeerConnectionState::Connected);
    // The verdict is in by now, so a wrong success status or key frame request would have had its
    // chance to show.
    EXPECT_FALSE(lb.saw_status("P2P соединение установлено"));
    EXPECT_FALSE(lb.channels().keyframe->load());
}

TEST(ViewerPeerLoopback, Av1TemporalUnitsReassembleByteForByte) {
    Runtime rt;
    Loopback lb(rt, true);
    lb.connect();
    EXPECT_TRUE(lb.peer().video_ready);
    EXPECT_EQ(lb.peer().video_payload_type, kAv1PayloadType);
    EXPECT_TRUE(wait_until([&] { return lb.saw_status("P2P соединение установлено"); }, kLong));
    EXPECT_TRUE(lb.channels().keyframe->load());

    auto obu = [](uint8_t type, size_t size, int seed) {
        // The type sits above the low three bits, and 0x02 says that a size field follows: type 6,
        // a frame, gives 0x32.
        std::vector<uint8_t> out{uint8_t((type << 3) | 0x02)};
        // LEB128 puts seven bits in each byte, lowest first: 300 becomes 0xAC 0x02.
        append_leb128(out, size);
        // The seed gives every unit from 0 to 39 a different first payload byte, so swapped or
        // mixed units cannot compare equal.
        for (size_t i = 0; i < size; ++i) out.push_back(uint8_t(seed * 31 + i * 13));
        return out;
    };
    std::vector<std::vector<uint8_t>> expected;
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 40; ++n) {
        std::vector<uint8_t> unit = obu(kAv1ObuTemporalDelimiter, 0, 0);
        // What should arrive: the unit without its temporal delimiter, which is not carried over
        // RTP.
        std::vector<uint8_t> kept;
        if (n % 10 == 0) {
            auto seq = obu(kAv1ObuSequenceHeader, 12, n);
            kept.insert(kept.end(), seq.begin(), seq.end());
        }
        // Every tenth frame has 9000 bytes and must be split over several packets; the others grow
        // from 397 to 4083 bytes, so the point where a packet is full moves from unit to unit.
        auto frame = obu(kAv1ObuFrame, n % 10 == 0 ? 9000 : 300 + 97 * n, n);
        kept.insert(kept.end(), frame.begin(), frame.end());
        unit.insert(unit.end(), kept.begin(), kept.end());
        expected.push_back(kept);
        ASSERT_TRUE(lb.peer().video_track->write_sample(unit, start + n * 33ms, 33ms));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(wait_until([&] { return lb.viewer().av1_temporal_units().size() >= expected.size(); }, kLong))
        << lb.viewer().av1_temporal_units().size();
    // gtest evaluates the message only on failure, so at(0) is not reached while the list is
    // empty.
    EXPECT_TRUE(lb.viewer().media_errors().empty()) << lb.viewer().media_errors().at(0);
    auto got = lb.viewer().av1_temporal_units();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "unit " << i;
    auto ids = lb.viewer().video_extension_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 1), ids.end()) << "mid";
    EXPECT_NE(std::find(ids.begin(), ids.end(), 4), ids.end()) << "transport-wide sequence numbers";
}

// How many threads and open descriptors the process has right now.
std::pair<size_t, size_t> threads_and_descriptors() {
    // Linux lists one entry per thread or descriptor in these directories. The descriptor opened
    // for the listing itself is counted too, but in each measurement alike, so differences are not
    // affected.
    auto count = [](const char* dir) {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
        return n;
    };
    return {count("/proc/self/task"), count("/proc/self/fd")};
}

// A long evening of viewers coming and going: every connection, once closed and released,
// gives back its threads and sockets, so the counts stay on the level of the first ones.
TEST(ViewerPeerLoopback, ViewersComingAndGoingLeaveNoThreadsOrDescriptors) {
    Runtime rt;
    auto one_viewer = [&] {
        Loopback lb(rt, false);
        lb.connect();
        // A reference of its own, held across close, so closing must free the threads and sockets
        // while someone still holds the channel.
        auto control = lb.peer().control;
        rt.run(lb.peer().peer->close());
    };
    // The first connections start the engine's own lasting threads and caches.
    for (int i = 0; i < 3; ++i) one_viewer();
    const auto plateau = threads_and_descriptors();
    constexpr int kCycles = 15;
    for (int i = 0; i < kCycles; ++i) one_viewer();
    // A leak keeps at least one thread and a few sockets per connection; the margin is wide.
    std::pair<size_t, size_t> now;
    // Threads and sockets may go away slightly after close returns, so the counts are polled. 15
    // cycles allow 5 more threads and 7 more descriptors, while a leak of one thread per viewer
    // would add 15.
    bool settled = wait_until(
        [&] {
            now = threads_and_descriptors();
            return now.first <= plateau.first + kCycles / 3 && now.second <= plateau.second + kCycles / 2;
        },
        kLong);
    EXPECT_TRUE(settled) << "threads " << plateau.first << " -> " << now.first << ", descriptors " << plateau.second
                         << " -> " << now.second << " after " << kCycles << " viewers";
}

// What a browser with default settings sends: its host address behind an mDNS name.
IceCandidateInit mdns_candidate() {
    IceCandidateInit c;
    c.candidate = "candidate:3 1 udp 2122260223 4b1a2c3d-1111-2222-3333-444455556666.local 54321 typ host generation 0";
    c.sdp_mline_index = 0;
    return c;
}

// Viewers coming and going, each given candidates by `give` once connected: every closed
// connection gives back its threads and sockets.
void expect_no_growth(Runtime& rt, const std::function<void(Loopback&)>& give) {
    auto one_viewer = [&] {
        Loopback lb(rt, false);
        lb.connect();
        give(lb);
        rt.run(lb.peer().peer->close());
    };
    for (int i = 0; i < 3; ++i) one_viewer();
    const auto plateau = threads_and_descriptors();
    constexpr int kCycles = 12;
    for (int i = 0; i < kCycles; ++i) one_viewer();
    // A leaked agent keeps two threads and over a dozen sockets per connection.
    std::pair<size_t, size_t> now;
    bool settled = wait_until(
        [&] {
            now = threads_and_descriptors();
            // The limits do not grow with the number of cycles: twelve leaked agents would add 24
            // threads and more than 144 sockets, far above 2 and 4.
            return now.first <= plateau.first + 2 && now.second <= plateau.second + 4;
        },
        kLong);
    EXPECT_TRUE(settled) << "threads " << plateau.first << " -> " << now.first << ", descriptors " << plateau.second
                         << " -> " << now.second << " after " << kCycles << " viewers";
}

TEST(ViewerPeerLoopback, ViewersSendingMdnsCandidatesLeaveNoThreadsOrDescriptors) {
    Runtime rt;
    expect_no_growth(rt, [&](Loopback& lb) {
        // Enters through the peer's own interface, where the host sorts out such names before the
        // engine sees them.
        auto added = rt.run(lb.peer().peer->add_ice_candidate(mdns_candidate()));
        EXPECT_TRUE(added) << added.error();  // dropped quietly, not an error for the viewer
    });
}

// Whatever reached the engine (here a name it starts to look up, past the host's own
// screening), closing the connection releases its ICE agent.
TEST(ViewerPeerLoopback, ClosingReleasesTheIceAgentWhateverItWasGiven) {
    Runtime rt;
    expect_no_growth(rt, [&](Loopback& lb) {
        // The plain interface does not give access to the engine's element, hence the cast. The
        // pointer is borrowed from lb and is valid only as long as lb lives.
        auto* peer = dynamic_cast<gst::GstPeer*>(lb.peer().peer.get());
        ASSERT_NE(peer, nullptr);
        // The signal is raised on the element itself, which goes around add_ice_candidate. Its
        // arguments are variadic and not converted, so the index has to be a guint.
        g_signal_emit_by_name(peer->webrtc(), "add-ice-candidate", guint(0), mdns_candidate().candidate.c_str());
    });
}

size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmRSS:  2048 kB": substr(6) cuts the label, stoull skips the blanks
        // and stops at the unit, and the result is 2048 * 1024 = 2097152 bytes.
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A viewer flooding candidates before its answer, long ones and many: the host holds none of
// that, and a viewer connecting honestly afterwards is served.
TEST(ViewerPeerLoopback, CandidateFloodBeforeTheAnswerIsNotHeld) {
    Runtime rt;
    IceCandidateInit big;
    big.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host ufrag " + std::string(200 * 1024, 'x');
    big.sdp_mline_index = 0;
    IceCandidateInit small;
    small.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host";
    small.sdp_mline_index = 0;
    auto flood = [&](ViewerPeer& peer, int count) {
        for (int i = 0; i < count; ++i) {
            // Even numbers send the long candidate and odd ones the short, so 2000 calls carry
            // 1000 long ones of 200 KB each. Both kinds are taken without an error, although no
            // answer has been set yet.
            auto added = rt.run(peer.peer->add_ice_candidate(i % 2 ? small : big));
            ASSERT_TRUE(added) << added.error();
        }
    };
    Channels ch;
    auto flooded = build(rt, ch, false);
    ASSERT_TRUE(flooded) << flooded.error();
    // A first round lets the allocator reach its working size (sanitizer builds keep freed
    // memory aside for a while); the second must not add to it.
    flood(*flooded, 4000);
    const size_t before = resident_bytes();
    flood(*flooded, 2000);
    const size_t after = resident_bytes();
    // Held, the second round alone is 200 MB.
    EXPECT_LT(after, before + 64 * 1024 * 1024) << "resident " << before / 1048576 << " MB -> " << after / 1048576
                                                << " MB";
    rt.run(flooded->peer->close());

    // Uses the same Runtime as the flooded peer, so anything the flood left blocked there would
    // show up here.
    Loopback honest(rt, false);
    honest.connect();
    EXPECT_EQ(honest.peer().peer->connection_state(), PeerConnectionState::Connected);
}

// Nothing asks the user's router for port mappings: the agent does no UPnP discovery and
// opens no UPnP listeners.
TEST(ViewerPeerLoopback, TheIceAgentDoesNoUpnp) {
    Runtime rt;
    Channels ch;
    auto built = build(rt, ch, false);
    ASSERT_TRUE(built) << built.error();
    auto* peer = dynamic_cast<gst::GstPeer*>(built->peer.get());
    ASSERT_NE(peer, nullptr);
    GObject* ice = nullptr;
    // g_object_get hands out a new reference for an object, so the ICE object and the agent inside
    // it are both released at the end.
    g_object_get(peer->webrtc(), "ice-agent", &ice, nullptr);
    ASSERT_NE(ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_NE(agent, nullptr);
    // Starts as TRUE, so a read that leaves it untouched fails the test.
    gboolean upnp = TRUE;
    g_object_get(agent, "upnp", &upnp, nullptr);
    EXPECT_FALSE(upnp);
    g_object_unref(agent);
    g_object_unref(ice);
    rt.run(built->peer->close());
}

TEST(ViewerPeerLoopback, ClosingEndsTheChannelTask) {
    Runtime rt;
    Channels ch;
    auto peer = build(rt, ch, false);
    ASSERT_TRUE(peer);
    // A reference that outlives the connection: sending on it afterwards must report failure
    // instead of reaching into something already released.
    auto control = peer->control;
    rt.run(peer->peer->close());
    rt.run(peer->peer->close());  // twice is harmless
    EXPECT_EQ(peer->peer->connection_state(), PeerConnectionState::Closed);
    EXPECT_FALSE(control->send_text("x"));
}

// A second of 30 fps video, as the session loop writes it.
void send_second_of_video(Loopback& lb, media::OpenH264Encoder& encoder, int first_frame) {
    auto start = std::chrono::steady_clock::now();
    for (int frame = first_frame; frame < first_frame + 30; ++frame) {
        auto au = encoder.encode(picture(320, 240, frame), 320, 240, frame * 33);
        ASSERT_TRUE(au);
        auto nals = media::split_annexb_nals(*au);
        for (size_t i = 0; i < nals.size(); ++i) {
            auto duration = i + 1 == nals.size() ? std::chrono::nanoseconds(33'333'333) : 0ns;
            (void)lb.peer().video_track->write_sample(nals[i], start + (frame - first_frame) * 33ms, duration);
        }
        std::this_thread::sleep_for(33ms);
    }
}

// These are the texts for Disconnected and Failed, and they have to match the handler's word for
// word.
bool is_lost_status(const SessionEvent& e) {
    auto s = e.get<SessionEvent::Status>();
    return s && (s->text == "Связь со зрителем потеряна" || s->text == "P2P не установилось: проверьте NAT/TURN");
}

// A viewer whose browser or network dies sends nothing more, not even a goodbye: the host
// tells the user the viewer is lost, and its ICE agent gives the connection up.
TEST(ViewerPeerLoopback, ViewerGoneWithoutAWordIsLost) {
    Runtime rt;
    Loopback lb(rt, false);
    lb.connect();
    ASSERT_TRUE(wait_until([&] { return lb.saw_status("P2P соединение установлено"); }, kLong));
    auto encoder = media::OpenH264Encoder::create(1500, 30);
    ASSERT_TRUE(encoder) << encoder.error();
    send_second_of_video(lb, **encoder, 0);
    ASSERT_TRUE(wait_until([&] { return lb.viewer().decoded_video_frames() >= 10; }, kLong));
    // saw_status searches the whole history, so an earlier loss would satisfy the waits below.
    // This makes sure that a loss found later comes from the viewer's vanishing.
    for (const auto& e : lb.drain_events()) ASSERT_FALSE(is_lost_status(e)) << "lost while the viewer was there";

    lb.viewer().vanish();
    // About 15 s here; the deadline is generous for a loaded machine.
    EXPECT_TRUE(wait_until([&] { return lb.saw_status("Связь со зрителем потеряна"); }, 90s))
        << "no word of the lost viewer";
    EXPECT_NE(lb.peer().peer->connection_state(), PeerConnectionState::Connected);
    // The loss comes in two steps: first Disconnected, from which a connection could still
    // recover, then Failed, which is final here and takes longer.
    EXPECT_TRUE(wait_until([&] { return lb.saw_status("P2P не установилось: проверьте NAT/TURN"); }, 120s))
        << "the ICE agent never gave the connection up";
    EXPECT_EQ(lb.peer().peer->connection_state(), PeerConnectionState::Failed);
}

// A viewer that gets little or nothing (a still or paused picture, no sound) still answers
// and reports: it is not taken for lost, and the picture goes on when media flow again.
TEST(ViewerPeerLoopback, ViewerGettingNothingStaysConnected) {
    Runtime rt;
    Loopback lb(rt, false);
    lb.connect();
    ASSERT_TRUE(wait_until([&] { return lb.saw_status("P2P соединение установлено"); }, kLong));
    auto encoder = media::OpenH264Encoder::create(1500, 30);
    ASSERT_TRUE(encoder) << encoder.error();
    send_second_of_video(lb, **encoder, 0);
    ASSERT_TRUE(wait_until([&] { return lb.viewer().decoded_video_frames() >= 10; }, kLong));

    // Longer than the silence the host allows and than one round of the agent's keep-alives.
    std::this_thread::sleep_for(45s);
    // The text is read only when the check fails, and then the event is known to be a Status.
    for (const auto& e : lb.drain_events()) EXPECT_FALSE(is_lost_status(e)) << e.get<SessionEvent::Status>()->text;
    EXPECT_EQ(lb.peer().peer->connection_state(), PeerConnectionState::Connected);

    // The viewer's count covers the whole connection, so new pictures are measured from here.
    auto before = lb.viewer().decoded_video_frames();
    // Starting at 1000 puts the encoder's clock at 33 s, well past the first second of video, so
    // its time does not run backwards.
    send_second_of_video(lb, **encoder, 1000);
    EXPECT_TRUE(wait_until([&] { return lb.viewer().decoded_video_frames() >= before + 10; }, kLong));
}

}  // namespace
}  // namespace parlowind::rtc
