/*
 * Drives one webrtcbin connection from coroutines and receives its signals through callbacks.
 * Descriptions, candidates and statistics requests become webrtcbin signals; descriptions and
 * statistics then wait for a promise. The callbacks and the coroutines meet in PeerShared, whose
 * mutex guards both SDP texts, and an empty text means that no description is set. Mids and media
 * line numbers are looked up in those texts, so a candidate named by its mid alone resolves only
 * once a description is stored. A null pipeline_ marks a closed peer and is tested before the
 * engine is asked for anything.
 */
#include "rtc/gst_peer.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rtc/gst_dtls_check.hpp"
#include "rtc/remote_candidates.hpp"

namespace parlowind::rtc::gst {

// Parses the stored text afresh on each call and holds the mutex throughout. Gives nullopt when no
// local description is stored, when it does not parse, when `mline` is past its last media line,
// or when that line has no mid attribute.
std::optional<std::string> PeerShared::mid_of(unsigned mline) {
    std::lock_guard lock(mutex);
    if (local_sdp.empty()) return std::nullopt;
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(local_sdp.c_str(), &msg) != GST_SDP_OK || !msg) return std::nullopt;
    // From here the message is freed on every return path; `mid` points into it, hence the copy
    // into a string at the end.
    SdpPtr sdp(msg);
    if (mline >= gst_sdp_message_medias_len(msg)) return std::nullopt;
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(msg, mline), "mid");
    if (!mid) return std::nullopt;
    return std::string(mid);
}

namespace {

PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    }
    // Reached only by a value outside the enumerators above, since the switch has no default.
    return PeerConnectionState::Unspecified;
}

}  // namespace

void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto& shared = *static_cast<std::shared_ptr<PeerShared>*>(data);
    if (!candidate) return;
    // mid_of takes and releases the mutex within this line, so the handler below runs without it
    // and may call back into the peer's accessors.
    IceCandidateInit init{candidate, shared->mid_of(mline), static_cast<uint16_t>(mline)};
    shared->handler.on_ice_candidate(init);
}

void on_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto& shared = *static_cast<std::shared_ptr<PeerShared>*>(data);
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    auto mapped = map_state(s);
    // A viewer whose certificate is not the one its answer names is never connected, and
    // nothing more passes to or from it: the engine stops here, the loop closes the rest.
    if (mapped == PeerConnectionState::Connected && !verify_viewer_certificate(webrtc, *shared)) {
        // gst_object_get_parent hands over a new reference, and stop_pipeline_async drops exactly
        // one. The reference the GstPeer owns is untouched and is dropped later by close() or the
        // destructor.
        if (GstObject* pipeline = gst_object_get_parent(GST_OBJECT(webrtc))) stop_pipeline_async(GST_ELEMENT(pipeline));
        return;
    }
    shared->watch->engine_changed(mapped, WatchClock::now());
}

// Lists the codecs of this sender's media line in the remote description whose name matches
// encoding_. No remote description yet, a line number out of range and a refused line all give an
// empty list; only SDP that does not parse is an error.
Result<RtpSendParameters> GstRtpSender::parameters() const {
    std::string remote;
    {
        // Copied out so that the parsing below does not hold up callbacks waiting for the mutex.
        std::lock_guard lock(shared_->mutex);
        remote = shared_->remote_sdp;
    }
    RtpSendParameters out;
    if (remote.empty()) return out;
    auto sdp = parse_sdp(remote);
    if (!sdp) return make_error(sdp.error());
    if (mline_ >= gst_sdp_message_medias_len(sdp->get())) return out;
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp->get(), mline_);
    if (gst_sdp_media_get_port(media) == 0) return out;  // refused by the viewer
    std::string kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
        int pt = std::atoi(gst_sdp_media_get_format(media, i));
        // The outer loop follows the format list of the m= line, so the result keeps the order of
        // preference given there. With encoding_ "h264", format 96 and the attribute value "96
        // H264/90000", atoi stops at the space and yields 96, the rest splits at the slash, and
        // the entry becomes payload type 96, "video/H264", rate 90000.
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (!attr->key || std::strcmp(attr->key, "rtpmap") != 0 || !attr->value) continue;
            std::string value = attr->value;
            auto space = value.find(' ');
            if (space == std::string::npos || std::atoi(value.c_str()) != pt) continue;
            std::string codec = value.substr(space + 1);
            auto slash = codec.find('/');
            std::string name = codec.substr(0, slash);
            // encoding_ was lowered in the constructor, so only the SDP's side needs lowering; the
            // entry itself keeps the spelling of the SDP.
            if (ascii_lower(name) != encoding_) continue;
            uint32_t rate = slash == std::string::npos ? 0 : uint32_t(std::atoi(codec.c_str() + slash + 1));
            out.codecs.push_back(RtpCodecParameters{uint8_t(pt), kind + "/" + name, rate});
        }
    }
    return out;
}

// After close() pipeline_ is null, so the pipeline is not stopped a second time. Without close()
// the take-down still happens on the pool, with nobody told when it ends.
GstPeer::~GstPeer() {
    if (control_) control_->shut();
    if (pipeline_) stop_pipeline_async(pipeline_);
}

asio::awaitable<Result<void>> GstPeer::set_description(bool local, SessionDescription description) {
    if (!pipeline_) co_return make_error("connection closed");
    auto parsed = parse_sdp(description.sdp);
    if (!parsed) co_return make_error(parsed.error());
    auto type = description.type == SessionDescription::Type::Offer ? GST_WEBRTC_SDP_TYPE_OFFER
                                                                    : GST_WEBRTC_SDP_TYPE_ANSWER;
    // The new description takes over the parsed message, hence release(); freeing the description
    // further down frees both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, parsed->release());
    GstElement* webrtc = webrtc_;
    const char* signal = local ? "set-local-description" : "set-remote-description";
    // Candidates start while the local description is being set; they need its mids.
    if (local) {
        std::lock_guard lock(shared_->mutex);
        // Stored before the signal is emitted, because mid_of may be called from
        // on_ice_candidate_cb before the promise is answered. A refused local description is
        // cleared again below, whereas a remote one is stored only after success, so a failed
        // answer leaves the earlier text in place.
        shared_->local_sdp = description.sdp;
    }
    auto reply = co_await async_promise(
        [webrtc, desc, signal](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, desc, p); },
        asio::use_awaitable);
    gst_webrtc_session_description_free(desc);
    if (auto error = reply_error(reply.get())) {
        if (local) {
            std::lock_guard lock(shared_->mutex);
            shared_->local_sdp.clear();
        }
        co_return make_error(*error);
    }
    {
        std::lock_guard lock(shared_->mutex);
        (local ? shared_->local_sdp : shared_->remote_sdp) = description.sdp;
    }
    // Runs only after the engine has accepted the description, since the mids are read back from
    // its transceivers.
    update_mids();
    co_return ok_result();
}

asio::awaitable<Result<void>> GstPeer::add_ice_candidate(IceCandidateInit candidate) {
    if (!pipeline_) co_return make_error("connection closed");
    // A dropped candidate counts as success, so the caller cannot tell it from one that was taken;
    // only the debug log shows it.
    if (!screen(candidate.candidate)) co_return ok_result();
    std::optional<unsigned> mline;
    // The index wins when both are given, and the mid is then not compared with it.
    if (candidate.sdp_mline_index) mline = *candidate.sdp_mline_index;
    else if (candidate.sdp_mid) mline = mline_of(*candidate.sdp_mid);
    if (!mline) co_return make_error("candidate names no known media line");
    // The text must begin with "candidate:"; a whole SDP line such as "a=candidate:..." is
    // refused. An empty text passes and goes to the engine as null, which marks the end of
    // candidates.
    if (!candidate.candidate.empty() && !candidate.candidate.starts_with("candidate:")) {
        co_return make_error(fmt::format("not an ICE candidate: {}", candidate.candidate));
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(*mline),
                          candidate.candidate.empty() ? nullptr : candidate.candidate.c_str());
    co_return ok_result();
}

bool GstPeer::screen(const std::string& candidate) {
    // The verdict is based on the number seen before this one. Dropped candidates count too, so
    // unusable ones also use up the limit; the empty end mark does not.
    auto verdict = screen_candidate(candidate, candidates_seen_);
    if (!candidate.empty()) ++candidates_seen_;
    switch (verdict) {
        case CandidateVerdict::Take: return true;
        case CandidateVerdict::TooLong:
            rtc_log()->debug("viewer candidate of {} bytes dropped: longer than {}", candidate.size(),
                             kMaxCandidateLength);
            return false;
        case CandidateVerdict::MdnsName:
            rtc_log()->debug("viewer candidate dropped: mDNS name {} cannot be resolved",
                             candidate_address(candidate));
            return false;
        case CandidateVerdict::OverCount:
            // One line for the whole flood.
            if (candidates_seen_ == kMaxCandidatesPerPeer + 1) {
                rtc_log()->debug("viewer sent {} candidates: the rest are dropped", kMaxCandidatesPerPeer);
            }
            return false;
    }
    return false;
}

asio::awaitable<StatsReport> GstPeer::get_stats() {
    StatsReport report;
    if (!pipeline_) co_return report;
    GstElement* webrtc = webrtc_;
    auto reply = co_await async_promise(
        [webrtc](GstPromise* p) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, p); }, asio::use_awaitable);
    // An interrupted promise also counts as an error here, so failure of any kind gives an empty
    // report.
    if (!reply || reply_error(reply.get())) co_return report;
    gst_structure_foreach(
        reply.get(),
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            // TRUE means "go on to the next field"; returning FALSE would end the walk and lose
            // the remaining entries.
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const GstStructure* s = gst_value_get_structure(value);
            GstWebRTCStatsType type{};
            if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) {
                return TRUE;
            }
            auto& r = *static_cast<StatsReport*>(data);
            // Stays 0 when the entry has no such field. The other values likewise keep their
            // defaults unless the getter succeeds.
            guint ssrc = 0;
            gst_structure_get_uint(s, "ssrc", &ssrc);
            // Entries are matched by SSRC: the engine can mislabel the kind of bundled ones.
            if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
                RemoteInboundRtpStats e;
                e.ssrc = ssrc;
                gdouble d = 0;
                if (gst_structure_get_double(s, "fraction-lost", &d)) e.fraction_lost = d;
                if (gst_structure_get_double(s, "round-trip-time", &d)) e.round_trip_time = d;
                r.remote_inbound.push_back(e);
            } else if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
                OutboundRtpStats e;
                e.ssrc = ssrc;
                guint64 u64 = 0;
                guint u = 0;
                if (gst_structure_get_uint64(s, "packets-sent", &u64)) e.packets_sent = u64;
                if (gst_structure_get_uint64(s, "bytes-sent", &u64)) e.bytes_sent = u64;
                if (gst_structure_get_uint(s, "pli-count", &u)) e.pli_count = u;
                if (gst_structure_get_uint(s, "fir-count", &u)) e.fir_count = u;
                if (gst_structure_get_uint(s, "nack-count", &u)) e.nack_count = u;
                r.outbound.push_back(e);
            }
            return TRUE;
        },
        &report);
    co_return report;
}

asio::awaitable<void> GstPeer::close() {
    if (!pipeline_) co_return;
    if (control_) control_->shut();
    // Cleared before the first suspension, so a second close() returns at once, without waiting
    // for the first, and new requests see a closed connection.
    GstElement* pipeline = std::exchange(pipeline_, nullptr);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [pipeline](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            // std::function needs a copyable callable, while this handler can only be moved, so it
            // is kept behind a shared_ptr.
            auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
            stop_pipeline_async(pipeline, [ex, shared_handler] {
                // The completion comes on a pool thread; posting it resumes the coroutine on its
                // own executor.
                asio::post(ex, [shared_handler] { std::move (*shared_handler)(); });
            });
        },
        asio::use_awaitable);
    shared_->watch->close();
}

// Looks in the remote description first, then in the local one, and returns the first line with
// this mid. A text that is empty or does not parse is skipped.
std::optional<unsigned> GstPeer::mline_of(const std::string& mid) {
    for (bool remote : {true, false}) {
        std::string text;
        {
            std::lock_guard lock(shared_->mutex);
            text = remote ? shared_->remote_sdp : shared_->local_sdp;
        }
        if (text.empty()) continue;
        auto sdp = parse_sdp(text);
        if (!sdp) continue;
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp->get()); ++i) {
            const gchar* m = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp->get(), i), "mid");
            if (m && mid == m) return i;
        }
    }
    return std::nullopt;
}

// Tracks that write their own RTP carry the negotiated mid in every packet.
void GstPeer::update_mids() {
    // Pairs track i with transceiver i, so add_track must be called in the order in which the
    // transceivers were created.
    for (size_t i = 0; i < tracks_.size(); ++i) {
        GstWebRTCRTPTransceiver* t = nullptr;
        g_signal_emit_by_name(webrtc_, "get-transceiver", gint(i), &t);
        if (!t) continue;
        gchar* mid = nullptr;
        g_object_get(t, "mid", &mid, nullptr);
        // take_string frees the copy that g_object_get made, and turns a mid not yet assigned into
        // an empty string.
        tracks_[i]->set_mid(take_string(mid));
        gst_object_unref(t);
    }
}

}  // namespace parlowind::rtc::gst
