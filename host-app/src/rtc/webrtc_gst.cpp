/*
 * Builds the GStreamer pipeline that serves one viewer: application sources for video and Opus
 * feeding webrtcbin, the control channel, and an offer applied as local description. The engine is
 * started first, then signals, media, channel and offer follow in that order, because the offer
 * describes what is already attached. The signal callbacks, the peer and both senders work on one
 * shared state object. A guard holds the pipeline until the peer takes it over, so a failure
 * before that point stops it. The offer's stream and track names are rewritten before it is
 * applied.
 */
#include "rtc/webrtc_gst.hpp"

#include <gst/rtp/rtp.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rtc/gst_ice.hpp"
#include "rtc/gst_media.hpp"
#include "rtc/gst_peer.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/gst_viewer_watch.hpp"

namespace parlowind::rtc {

namespace {

namespace asio = boost::asio;
using namespace gst;

// ---- Engine start -------------------------------------------------------------------------

Result<void> init_once() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string text = error && error->message ? error->message : "gst_init failed";
        if (error) g_error_free(error);
        return make_error(text);
    }
    // Looking up every needed element now turns a missing plugin into an error that names it,
    // instead of a failure halfway through building a connection.
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "rtpopuspay", "capssetter", "dtlssrtpenc",
                             "nicesrc", "sctpenc"}) {
        ObjectRef<GstElementFactory> factory(gst_element_factory_find(name));
        if (!factory) return make_error(fmt::format("GStreamer element {} is missing", name));
    }
    for (const char* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid",
                            "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}) {
        // The extension object is made only to prove that the URI has an implementation, and is
        // released at once.
        GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
        if (!ext) return make_error(fmt::format("no RTP header extension for {}", uri));
        gst_object_unref(ext);
    }
    // The DTLS elements share one certificate per process; making it now spares the first
    // viewer the wait.
    if (GstElement* dtls = gst_element_factory_make("dtlssrtpdec", nullptr)) {
        // A new element has a floating reference; sinking it first makes it ours, so that the
        // unref destroys it. A missing dtlssrtpdec is not an error here, it only skips the head
        // start.
        gst_object_unref(gst_object_ref_sink(dtls));
    }
    return ok_result();
}

// ---- SDP helpers ---------------------------------------------------------------------------

// The offer as the viewer should see it: the tracks and the stream named as the host names them.
std::string rename_msid(const std::string& sdp) {
    std::string out;
    out.reserve(sdp.size() + 128);
    // Empty for the session-level lines and for sections that are neither video nor audio, such as
    // the data channel's; those lines are copied unchanged.
    std::string_view kind;
    bool msid_written = false;
    size_t at = 0;
    while (at < sdp.size()) {
        size_t end = sdp.find('\n', at);
        size_t next = end == std::string::npos ? sdp.size() : end + 1;
        std::string_view line(sdp.data() + at, next - at);
        // The line's own ending is kept and put back on rewritten lines, so the text does not mix
        // CRLF and LF.
        std::string_view eol = line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
        std::string_view body = line.substr(0, line.size() - eol.size());
        if (body.starts_with("m=")) {
            kind = body.starts_with("m=video") ? "video" : (body.starts_with("m=audio") ? "audio" : "");
            // Each media section gets its own msid line, so the flag starts afresh at every "m=".
            msid_written = false;
        }
        // With an empty kind this picks the audio name, which is then unused: each use below
        // requires a kind.
        std::string_view track = kind == "video" ? kVideoTrackId : kAudioTrackId;
        // Browsers read the media-level line; the engine writes only the per-SSRC ones.
        if (!kind.empty() && !msid_written && body.starts_with("a=mid:")) {
            // In the video section this puts "a=msid:parlowind-stream parlowind-video" directly in
            // front of "a=mid:"; the "a=mid:" line itself is still copied further down.
            out += fmt::format("a=msid:{} {}{}", kStreamId, track, eol);
            msid_written = true;
        }
        if (!kind.empty() && body.starts_with("a=msid:")) {
            // The section already has its msid line, so a second one is dropped. The position must
            // advance before the continue, or the loop would read the same line forever.
            if (msid_written) {
                at = next;
                continue;
            }
            // An msid line that comes before "a=mid:" is rewritten in place, and the flag then
            // stops the insertion above.
            msid_written = true;
            out += fmt::format("a=msid:{} {}{}", kStreamId, track, eol);
        } else if (!kind.empty() && body.starts_with("a=ssrc:") && body.find(" msid:") != std::string_view::npos) {
            // Keeps the part up to the SSRC and replaces the names: in the video section
            // "a=ssrc:1234 msid:x y" becomes "a=ssrc:1234 msid:parlowind-stream parlowind-video".
            out += fmt::format("{} msid:{} {}{}", body.substr(0, body.find(" msid:")), kStreamId, track, eol);
        } else {
            out.append(line);
        }
        at = next;
    }
    return out;
}

// A sync handler runs on the thread that posts the message, often a streaming thread, so it must
// stay short. Errors and warnings only reach the log; the connection's state is reported through
// the webrtcbin signal instead.
GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        if (is_error) gst_message_parse_error(message, &error, &debug);
        else gst_message_parse_warning(message, &error, &debug);
        auto text = fmt::format("webrtc {}: {} ({})", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                                error && error->message ? error->message : "?", debug ? debug : "");
        if (is_error) rtc_log()->warn("{}", text);
        else rtc_log()->debug("{}", text);
        // The parse calls hand over newly allocated copies of the error and the debug text, which
        // are freed here.
        if (error) g_error_free(error);
        g_free(debug);
    }
    // Nobody pops the bus, so every message is dropped here; a dropped message is ours to
    // release, and it holds its source element (kept alive, the whole connection stayed).
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Releases a half-built pipeline on failure.
struct PipelineGuard {
    // Null once ownership has passed on; the destructor then does nothing.
    GstElement* pipeline;
    ~PipelineGuard() {
        if (pipeline) stop_pipeline_async(pipeline);
    }
};

}  // namespace

Result<void> init_webrtc_engine() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait for it. A failure is kept as well, so later calls return the same error without trying
    // again.
    static const Result<void> result = init_once();
    return result;
}

Result<SessionDescription> parse_answer(std::string sdp) {
    if (auto init = init_webrtc_engine(); !init) return make_error(init.error());
    // The parsed form serves only as a check; the viewer's text travels on unchanged.
    auto parsed = parse_sdp(sdp);
    if (!parsed) return make_error(parsed.error());
    return SessionDescription{SessionDescription::Type::Answer, std::move(sdp)};
}

asio::awaitable<Result<EngineParts>> build_engine_peer(EngineConfig config, PeerHandler handler,
                                                       Sender<DataChannelEvent> control_events) {
    if (auto init = init_webrtc_engine(); !init) co_return make_error(init.error());

    GstElement* pipeline = gst_pipeline_new(nullptr);
    PipelineGuard guard{pipeline};
    // The new pipeline's floating reference becomes a real one here; this is the reference the
    // guard gives back on failure.
    gst_object_ref_sink(pipeline);
    // Needs the handler, so it has to run before the handler is moved into the shared state below.
    auto watch = start_viewer_watch(pipeline, handler, co_await asio::this_coro::executor);
    {
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, on_bus, nullptr, nullptr);
        // Releases only the reference from the getter; the pipeline keeps its bus, and the bus
        // keeps the handler.
        gst_object_unref(bus);
    }
    GstElement* webrtc = make("webrtcbin", "webrtc");
    if (!webrtc) co_return make_error("cannot create webrtcbin");
    gst_bin_add(GST_BIN(pipeline), webrtc);
    // All media and the data channel share one transport, so there is a single ICE and DTLS
    // session per viewer.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    configure_ice_servers(webrtc, config.ice_servers);
    // Servers and addresses are set before the local description exists, since applying that
    // description is what starts candidate gathering.
    if (auto bound = bind_local_addresses(webrtc, config.local_addresses); !bound) co_return make_error(bound.error());

    auto shared = std::make_shared<PeerShared>();
    shared->handler = std::move(handler);
    shared->watch = std::move(watch);
    // Connected well before the offer: candidates can appear as soon as the local description is
    // applied, which happens before this coroutine returns.
    connect_shared(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), shared);
    connect_shared(webrtc, "notify::connection-state", G_CALLBACK(on_state_cb), shared);

    auto peer = std::make_shared<GstPeer>(pipeline, webrtc, shared);
    guard.pipeline = nullptr;  // the peer owns it now
    EngineParts parts;
    parts.peer = peer;

    // Video.
    GstElement* video_src = nullptr;
    // AV1 enters the pipeline as finished RTP packets, hence the application/x-rtp caps and no
    // payloader. Payload type and SSRC are therefore stated in the source's caps, where the H.264
    // branch sets them on the payloader.
    if (config.av1) {
        video_src = make_appsrc("video_src",
                                fmt::format("application/x-rtp, media=(string)video, encoding-name=(string)AV1, "
                                            "payload=(int){}, clock-rate=(int)90000, ssrc=(uint){}",
                                            kAv1PayloadType, config.video_ssrc),
                                4 * 1024 * 1024);
        if (!video_src) co_return make_error("cannot create the video source");
        gst_bin_add(GST_BIN(pipeline), video_src);
        if (auto r = attach_transceiver(video_src, webrtc, video_preferences(true, config.video_ssrc), true); !r) {
            co_return make_error(r.error());
        }
    } else {
        video_src = make_appsrc("video_src", "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au",
                                4 * 1024 * 1024);
        GstElement* pay = make("rtph264pay");
        GstElement* setter = make("capssetter");
        if (!video_src || !pay || !setter) co_return make_error("cannot create the H.264 elements");
        // The encoders put the parameter sets in front of every key frame themselves; the
        // payloader's own copies would land between the slices of a multi-slice picture.
        g_object_set(pay, "pt", guint(kH264PayloadType), "ssrc", guint(config.video_ssrc), "config-interval", 0,
                     "mtu", guint(1200), nullptr);
        // Small units such as parameter sets are packed together with the slice that follows,
        // without waiting for a later picture.
        g_object_set(pay, "aggregate-mode", 1 /* zero-latency */, nullptr);
        add_extensions(pay, true);
        // Without replace, the setter overwrites just this field and leaves the payloader's
        // payload type, SSRC and the rest alone. The value equals the profile-level-id in
        // kH264Fmtp, so the caps agree with the offer whatever level the encoder's own parameter
        // sets name.
        CapsPtr setter_caps(gst_caps_from_string("application/x-rtp, profile-level-id=(string)42e02a"));
        g_object_set(setter, "caps", setter_caps.get(), "join", TRUE, "replace", FALSE, nullptr);
        // Elements must be in the same bin before they can be linked.
        gst_bin_add_many(GST_BIN(pipeline), video_src, pay, setter, nullptr);
        if (!gst_element_link_many(video_src, pay, setter, nullptr)) co_return make_error("cannot link the H.264 elements");
        if (auto r = attach_transceiver(setter, webrtc, video_preferences(false, config.video_ssrc), true); !r) {
            co_return make_error(r.error());
        }
    }
    auto video_track = std::make_shared<GstSampleTrack>(config.av1 ? TrackKind::Av1 : TrackKind::H264, pipeline,
                                                        video_src, std::string(kVideoTrackId), config.video_ssrc);
    peer->add_track(video_track);
    parts.video_track = video_track;
    // Index 0 here and 1 for audio follow the order in which the two are attached to webrtcbin;
    // moving one block before the other means changing both.
    parts.video_sender = std::make_shared<GstRtpSender>(shared, 0, config.av1 ? "AV1" : "H264");

    // Audio.
    GstElement* audio_src = make_appsrc(
        "audio_src", "audio/x-opus, rate=(int)48000, channels=(int)2, channel-mapping-family=(int)0", 256 * 1024);
    GstElement* audio_pay = make("rtpopuspay");
    if (!audio_src || !audio_pay) co_return make_error("cannot create the Opus elements");
    g_object_set(audio_pay, "pt", guint(kOpusPayloadType), "ssrc", guint(config.audio_ssrc), "mtu", guint(1200),
                 nullptr);
    add_extensions(audio_pay, false);
    // The payloader announces sprop-stereo and sprop-maxcapturerate; the offer's Opus
    // parameters are exactly the registered ones, so its caps are replaced by them.
    GstElement* audio_setter = make("capssetter");
    if (!audio_setter) co_return make_error("cannot create the Opus elements");
    CapsPtr audio_caps(gst_caps_from_string(audio_preferences(config.audio_ssrc).c_str()));
    // The opposite of the video setter: the incoming caps are discarded and only these remain, so
    // they must be complete, SSRC included.
    g_object_set(audio_setter, "caps", audio_caps.get(), "join", FALSE, "replace", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), audio_src, audio_pay, audio_setter, nullptr);
    if (!gst_element_link_many(audio_src, audio_pay, audio_setter, nullptr)) {
        co_return make_error("cannot link the Opus elements");
    }
    if (auto r = attach_transceiver(audio_setter, webrtc, audio_preferences(config.audio_ssrc), false); !r) {
        co_return make_error(r.error());
    }
    auto audio_track = std::make_shared<GstSampleTrack>(TrackKind::Opus, pipeline, audio_src,
                                                        std::string(kAudioTrackId), config.audio_ssrc);
    peer->add_track(audio_track);
    parts.audio_track = audio_track;
    parts.audio_sender = std::make_shared<GstRtpSender>(shared, 1, "opus");

    // The data channel is made in READY, before the offer, so that the offer carries it.
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        co_return make_error("the WebRTC pipeline does not start");
    }
    GstWebRTCDataChannel* channel = nullptr;
    // Null options give the defaults, an ordered and reliable channel. The label is copied into a
    // string because a string_view does not promise a terminating zero; the temporary lives until
    // the call returns.
    g_signal_emit_by_name(webrtc, "create-data-channel", std::string(kControlLabel).c_str(), nullptr, &channel);
    if (!channel) co_return make_error("cannot create the data channel");
    auto control = std::make_shared<GstDataChannel>(channel, std::move(control_events));
    // The peer gets the channel as well as the caller, so both hold a share of it.
    peer->set_control(control);
    parts.control = control;

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        co_return make_error("the WebRTC pipeline does not start");
    }

    // The engine answers through the promise on its own thread, and the coroutine sleeps until
    // then. The raw webrtc pointer stays valid because peer, held in this frame, owns the
    // pipeline.
    auto reply = co_await async_promise(
        [webrtc](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, p); }, asio::use_awaitable);
    if (auto error = reply_error(reply.get())) co_return make_error(*error);
    if (!reply) co_return make_error("the engine made no offer");
    GstWebRTCSessionDescription* offer = nullptr;
    // Reading the field yields a copy of the description that belongs to us, so it is freed below,
    // after its text has been taken.
    if (!gst_structure_get(reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) || !offer) {
        co_return make_error("the engine made no offer");
    }
    std::string text = rename_msid(sdp_text(offer->sdp));
    gst_webrtc_session_description_free(offer);
    // A named description: g++ 12 mishandles temporaries inside a co_await expression.
    SessionDescription local{SessionDescription::Type::Offer, std::move(text)};
    // The renamed text is what gets applied, not the engine's own, so the local description
    // carries the host's names. The parts are returned only once this has succeeded.
    auto set = co_await peer->set_description(true, std::move(local));
    if (!set) co_return make_error(set.error());
    co_return parts;
}

}  // namespace parlowind::rtc
