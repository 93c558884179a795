#include "rtc/webrtc_gst.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

#define GST_USE_UNSTABLE_API 1
#include <agent.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/logging.hpp"
#include "rtc/av1_rtp.hpp"
#include "rtc/session_inputs.hpp"
#include "signaling/blocking_pool.hpp"

namespace parlowind::rtc {

namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> rtc_log() { return log_target("parlowind_host::rtc"); }

// ---- Small owners of GLib and GStreamer references -------------------------------------

template <class T>
struct ObjectRef {
    T* ptr = nullptr;
    ObjectRef() = default;
    explicit ObjectRef(T* p) : ptr(p) {}  // takes the reference
    ObjectRef(const ObjectRef& o) : ptr(o.ptr) {
        if (ptr) g_object_ref(ptr);
    }
    ObjectRef& operator=(ObjectRef o) {
        std::swap(ptr, o.ptr);
        return *this;
    }
    ~ObjectRef() {
        if (ptr) g_object_unref(ptr);
    }
    T* get() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
};

struct StructureDeleter {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

struct SdpDeleter {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpDeleter>;

struct CapsDeleter {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;

std::string take_string(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// ---- Promises bridged to Asio completions ------------------------------------------------

// Runs `emit` with a fresh promise and completes with a copy of its reply. A promise that was
// interrupted or expired completes with a reply named "interrupted" (a success may come with
// no reply at all, i.e. null). The completion is posted to the waiter's executor,
// never run inside the engine's own thread, so nothing waits inside a callback.
template <class Emit, class Token>
auto async_promise(Emit emit, Token&& token) {
    return asio::async_initiate<Token, void(std::shared_ptr<GstStructure>)>(
        [emit = std::move(emit)](auto handler) mutable {
            struct State {
                asio::any_completion_handler<void(std::shared_ptr<GstStructure>)> handler;
                asio::any_io_executor executor;
            };
            auto executor = asio::get_associated_executor(handler);
            auto* state = new State{std::move(handler), executor};
            GstPromise* promise = gst_promise_new_with_change_func(
                [](GstPromise* p, gpointer data) {
                    auto* s = static_cast<State*>(data);
                    std::shared_ptr<GstStructure> reply;
                    auto free = [](GstStructure* x) { gst_structure_free(x); };
                    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
                        if (const GstStructure* r = gst_promise_get_reply(p)) reply.reset(gst_structure_copy(r), free);
                    } else {
                        reply.reset(gst_structure_new_empty("interrupted"), free);
                    }
                    asio::post(s->executor, [h = std::move(s->handler), reply]() mutable { std::move(h)(reply); });
                },
                state, [](gpointer data) { delete static_cast<State*>(data); });
            emit(promise);
            gst_promise_unref(promise);
        },
        token);
}

// The error a promise reply carries, if any.
std::optional<std::string> reply_error(const GstStructure* reply) {
    if (!reply) return std::nullopt;
    if (gst_structure_has_name(reply, "interrupted")) return std::string("the WebRTC engine gave no answer");
    if (gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        return text;
    }
    return std::nullopt;
}

// ---- Engine start -------------------------------------------------------------------------

Result<void> init_once() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string text = error && error->message ? error->message : "gst_init failed";
        if (error) g_error_free(error);
        return make_error(text);
    }
    for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "rtpopuspay", "capssetter", "dtlssrtpenc",
                             "nicesrc", "sctpenc"}) {
        ObjectRef<GstElementFactory> factory(gst_element_factory_find(name));
        if (!factory) return make_error(fmt::format("GStreamer element {} is missing", name));
    }
    for (const char* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid",
                            "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}) {
        GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
        if (!ext) return make_error(fmt::format("no RTP header extension for {}", uri));
        gst_object_unref(ext);
    }
    // The DTLS elements share one certificate per process; making it now spares the first
    // viewer the wait.
    if (GstElement* dtls = gst_element_factory_make("dtlssrtpdec", nullptr)) {
        gst_object_unref(gst_object_ref_sink(dtls));
    }
    return ok_result();
}

// ---- SDP helpers ---------------------------------------------------------------------------

// The offer as the viewer should see it: the tracks and the stream named as the host names them.
std::string rename_msid(const std::string& sdp) {
    std::string out;
    out.reserve(sdp.size() + 128);
    std::string_view kind;
    bool msid_written = false;
    size_t at = 0;
    while (at < sdp.size()) {
        size_t end = sdp.find('\n', at);
        size_t next = end == std::string::npos ? sdp.size() : end + 1;
        std::string_view line(sdp.data() + at, next - at);
        std::string_view eol = line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
        std::string_view body = line.substr(0, line.size() - eol.size());
        if (body.starts_with("m=")) {
            kind = body.starts_with("m=video") ? "video" : (body.starts_with("m=audio") ? "audio" : "");
            msid_written = false;
        }
        std::string_view track = kind == "video" ? kVideoTrackId : kAudioTrackId;
        // Browsers read the media-level line; the engine writes only the per-SSRC ones.
        if (!kind.empty() && !msid_written && body.starts_with("a=mid:")) {
            out += fmt::format("a=msid:{} {}{}", kStreamId, track, eol);
            msid_written = true;
        }
        if (!kind.empty() && body.starts_with("a=msid:")) {
            if (msid_written) {
                at = next;
                continue;
            }
            msid_written = true;
            out += fmt::format("a=msid:{} {}{}", kStreamId, track, eol);
        } else if (!kind.empty() && body.starts_with("a=ssrc:") && body.find(" msid:") != std::string_view::npos) {
            out += fmt::format("{} msid:{} {}{}", body.substr(0, body.find(" msid:")), kStreamId, track, eol);
        } else {
            out.append(line);
        }
        at = next;
    }
    return out;
}

Result<SdpPtr> parse_sdp(const std::string& text) {
    if (text.empty()) return make_error("SDP parse error: empty session description");
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) {
        if (msg) gst_sdp_message_free(msg);
        return make_error("SDP parse error: unreadable session description");
    }
    SdpPtr sdp(msg);
    const gchar* version = gst_sdp_message_get_version(msg);
    if (!version || std::strcmp(version, "0") != 0) return make_error("SDP parse error: missing or bad v= line");
    if (gst_sdp_message_medias_len(msg) == 0) return make_error("SDP parse error: no m= line");
    return sdp;
}

std::string sdp_text(const GstSDPMessage* msg) { return take_string(gst_sdp_message_as_text(msg)); }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- Shared state reached from the engine's callbacks ------------------------------------

struct PeerShared {
    PeerHandler handler;
    std::mutex mutex;
    std::string local_sdp;
    std::string remote_sdp;
    std::atomic<PeerConnectionState> state{PeerConnectionState::New};

    std::optional<std::string> mid_of(unsigned mline) {
        std::lock_guard lock(mutex);
        if (local_sdp.empty()) return std::nullopt;
        GstSDPMessage* msg = nullptr;
        if (gst_sdp_message_new_from_text(local_sdp.c_str(), &msg) != GST_SDP_OK || !msg) return std::nullopt;
        SdpPtr sdp(msg);
        if (mline >= gst_sdp_message_medias_len(msg)) return std::nullopt;
        const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(msg, mline), "mid");
        if (!mid) return std::nullopt;
        return std::string(mid);
    }
};

template <class T>
void connect_shared(gpointer object, const char* signal, GCallback callback, const std::shared_ptr<T>& shared) {
    g_signal_connect_data(object, signal, callback, new std::shared_ptr<T>(shared),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); },
                          GConnectFlags(0));
}

PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    }
    return PeerConnectionState::Unspecified;
}

void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto& shared = *static_cast<std::shared_ptr<PeerShared>*>(data);
    if (!candidate) return;
    IceCandidateInit init{candidate, shared->mid_of(mline), static_cast<uint16_t>(mline)};
    shared->handler.on_ice_candidate(init);
}

void on_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto& shared = *static_cast<std::shared_ptr<PeerShared>*>(data);
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    auto mapped = map_state(s);
    if (shared->state.exchange(mapped) == mapped) return;  // the engine may repeat a state
    shared->handler.on_connection_state(mapped);
}

// ---- Data channel --------------------------------------------------------------------------

struct ChannelShared {
    std::mutex mutex;
    std::optional<Sender<DataChannelEvent>> events;

    void push(DataChannelEvent event) {
        std::lock_guard lock(mutex);
        if (events) (void)events->send(std::move(event));
    }
    // The reader task sees the close and then the end of its stream.
    void end() {
        std::lock_guard lock(mutex);
        if (!events) return;
        (void)events->send(DataChannelEvent::Closed{});
        events.reset();
    }
};

class GstDataChannel final : public DataChannel {
public:
    GstDataChannel(GstWebRTCDataChannel* channel, Sender<DataChannelEvent> events)
        : channel_(channel), shared_(std::make_shared<ChannelShared>()) {
        shared_->events.emplace(std::move(events));
        connect_shared(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                           (*static_cast<std::shared_ptr<ChannelShared>*>(d))->push(DataChannelEvent::Open{});
                       }), shared_);
        connect_shared(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                           (*static_cast<std::shared_ptr<ChannelShared>*>(d))->end();
                       }), shared_);
        connect_shared(channel, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer d) {
                           (*static_cast<std::shared_ptr<ChannelShared>*>(d))->push(DataChannelEvent::Other{});
                       }), shared_);
        connect_shared(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                           (*static_cast<std::shared_ptr<ChannelShared>*>(d))
                               ->push(DataChannelEvent::Message{s ? s : "", false});
                       }), shared_);
        connect_shared(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                           gsize size = 0;
                           const char* data = b ? static_cast<const char*>(g_bytes_get_data(b, &size)) : nullptr;
                           (*static_cast<std::shared_ptr<ChannelShared>*>(d))
                               ->push(DataChannelEvent::Message{std::string(data ? data : "", size), true});
                       }), shared_);
    }
    ~GstDataChannel() override {
        g_signal_handlers_disconnect_matched(channel_.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, nullptr, nullptr);
        shared_->end();
    }

    Result<void> send_text(std::string text) override {
        if (!is_open()) return make_error("data channel is not open");
        GError* error = nullptr;
        if (!gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &error)) {
            std::string message = error && error->message ? error->message : "send failed";
            if (error) g_error_free(error);
            return make_error(message);
        }
        return ok_result();
    }
    std::string label() const override {
        gchar* label = nullptr;
        g_object_get(channel_.get(), "label", &label, nullptr);
        return take_string(label);
    }
    bool is_open() const override {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel_.get(), "ready-state", &state, nullptr);
        return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }

    // The connection is gone: the reader task ends.
    void shut() { shared_->end(); }

private:
    ObjectRef<GstWebRTCDataChannel> channel_;
    std::shared_ptr<ChannelShared> shared_;
};

// ---- Tracks --------------------------------------------------------------------------------

enum class TrackKind { H264, Av1, Opus };

// Running time of the pipeline now.
GstClockTime running_time(GstElement* pipeline) {
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock) return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipeline);
    return now > base ? now - base : 0;
}

class GstSampleTrack final : public SampleTrack {
public:
    GstSampleTrack(TrackKind kind, GstElement* pipeline, GstElement* appsrc, std::string id, uint32_t ssrc)
        : kind_(kind), pipeline_(pipeline), appsrc_(appsrc), id_(std::move(id)), ssrc_(ssrc) {
        gst_object_ref(pipeline_);
        gst_object_ref(appsrc_);
        std::random_device rd;
        seq_ = static_cast<uint16_t>(rd());
        rtp_offset_ = rd();
    }
    ~GstSampleTrack() override {
        gst_object_unref(appsrc_);
        gst_object_unref(pipeline_);
    }

    Result<void> write_sample(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point,
                              std::chrono::nanoseconds duration) override {
        GstClockTime dur = duration.count() > 0 ? GstClockTime(duration.count()) : 0;
        if (kind_ == TrackKind::H264) {
            // The units of one access unit gather until the one that carries its duration.
            static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
            if (pending_.size() + bytes.size() > kMaxAccessUnit) {
                pending_.clear();
                return make_error("access unit too large");
            }
            pending_.insert(pending_.end(), kStartCode, kStartCode + 4);
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            if (dur == 0) return ok_result();
            GstClockTime pts = next_stamp(dur);
            GstBuffer* buffer = gst_buffer_new_memdup(pending_.data(), pending_.size());
            pending_.clear();
            GST_BUFFER_PTS(buffer) = pts;
            GST_BUFFER_DURATION(buffer) = dur;
            return push(buffer);
        }
        if (kind_ == TrackKind::Opus) {
            GstClockTime pts = next_stamp(dur);
            GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
            GST_BUFFER_PTS(buffer) = pts;
            GST_BUFFER_DURATION(buffer) = dur;
            return push(buffer);
        }
        auto payloads = packetize_av1(bytes);
        if (!payloads) return make_error(payloads.error());
        GstClockTime pts = next_stamp(dur);
        uint32_t rtp_ts = rtp_offset_ + uint32_t(gst_util_uint64_scale(pts, 90000, GST_SECOND));
        GstBufferList* list = gst_buffer_list_new_sized(payloads->size());
        for (const auto& p : *payloads) {
            gst_buffer_list_add(list, av1_packet(p, rtp_ts, pts));
        }
        if (gst_buffer_list_length(list) == 0) {
            gst_buffer_list_unref(list);
            return ok_result();
        }
        GstFlowReturn flow = gst_app_src_push_buffer_list(GST_APP_SRC(appsrc_), list);
        if (flow != GST_FLOW_OK) return make_error(fmt::format("sample not taken: {}", gst_flow_get_name(flow)));
        return ok_result();
    }

    std::string_view id() const override { return id_; }
    uint32_t ssrc() const override { return ssrc_; }

    void set_mid(std::string mid) {
        std::lock_guard lock(mid_mutex_);
        mid_ = std::move(mid);
    }

private:
    static constexpr size_t kMaxAccessUnit = 16 * 1024 * 1024;

    GstClockTime next_stamp(GstClockTime duration) { return stamps_.next(running_time(pipeline_), duration); }

    Result<void> push(GstBuffer* buffer) {
        GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
        if (flow != GST_FLOW_OK) return make_error(fmt::format("sample not taken: {}", gst_flow_get_name(flow)));
        return ok_result();
    }

    // One RTP packet: header, one-byte header extensions (mid, transport-wide sequence slot), payload.
    GstBuffer* av1_packet(const Av1Payload& p, uint32_t rtp_ts, GstClockTime pts) {
        std::string mid;
        {
            std::lock_guard lock(mid_mutex_);
            mid = mid_;
        }
        std::vector<uint8_t> ext;
        if (!mid.empty() && mid.size() <= 16) {
            ext.push_back(uint8_t((kMidExtensionId << 4) | (mid.size() - 1)));
            ext.insert(ext.end(), mid.begin(), mid.end());
        }
        ext.push_back(uint8_t((kTwccExtensionId << 4) | 1));
        ext.push_back(uint8_t(twcc_ >> 8));
        ext.push_back(uint8_t(twcc_));
        ++twcc_;
        while (ext.size() % 4) ext.push_back(0);
        std::vector<uint8_t> packet;
        packet.reserve(12 + 4 + ext.size() + p.bytes.size());
        packet.push_back(0x90);  // version 2, extension present
        packet.push_back(uint8_t((p.marker ? 0x80 : 0) | kAv1PayloadType));
        packet.push_back(uint8_t(seq_ >> 8));
        packet.push_back(uint8_t(seq_));
        ++seq_;
        for (int shift : {24, 16, 8, 0}) packet.push_back(uint8_t(rtp_ts >> shift));
        for (int shift : {24, 16, 8, 0}) packet.push_back(uint8_t(ssrc_ >> shift));
        packet.push_back(0xBE);
        packet.push_back(0xDE);
        packet.push_back(uint8_t((ext.size() / 4) >> 8));
        packet.push_back(uint8_t(ext.size() / 4));
        packet.insert(packet.end(), ext.begin(), ext.end());
        packet.insert(packet.end(), p.bytes.begin(), p.bytes.end());
        GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
        GST_BUFFER_PTS(buffer) = pts;
        return buffer;
    }

    static constexpr uint8_t kMidExtensionId = 1;
    static constexpr uint8_t kTwccExtensionId = 4;

    TrackKind kind_;
    GstElement* pipeline_;
    GstElement* appsrc_;
    std::string id_;
    uint32_t ssrc_;
    std::vector<uint8_t> pending_;
    MediaStamps stamps_;
    uint16_t seq_ = 0;
    uint16_t twcc_ = 0;
    uint32_t rtp_offset_ = 0;
    std::mutex mid_mutex_;
    std::string mid_;
};

class GstRtpSender final : public RtpSender {
public:
    GstRtpSender(std::shared_ptr<PeerShared> shared, unsigned mline, std::string encoding)
        : shared_(std::move(shared)), mline_(mline), encoding_(lower(std::move(encoding))) {}

    Result<RtpSendParameters> parameters() const override {
        std::string remote;
        {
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
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (!attr->key || std::strcmp(attr->key, "rtpmap") != 0 || !attr->value) continue;
                std::string value = attr->value;
                auto space = value.find(' ');
                if (space == std::string::npos || std::atoi(value.c_str()) != pt) continue;
                std::string codec = value.substr(space + 1);
                auto slash = codec.find('/');
                std::string name = codec.substr(0, slash);
                if (lower(name) != encoding_) continue;
                uint32_t rate = slash == std::string::npos ? 0 : uint32_t(std::atoi(codec.c_str() + slash + 1));
                out.codecs.push_back(RtpCodecParameters{uint8_t(pt), kind + "/" + name, rate});
            }
        }
        return out;
    }

private:
    std::shared_ptr<PeerShared> shared_;
    unsigned mline_;
    std::string encoding_;
};

// ---- The connection -------------------------------------------------------------------------

// Takes the pipeline down on a pool thread: never inside one of its own signals, never
// holding up the caller.
void stop_pipeline_async(GstElement* pipeline, std::function<void()> done = {}) {
    asio::post(signaling::blocking_pool(), [pipeline, done = std::move(done)] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        if (done) done();
    });
}

class GstPeer final : public PeerConnection {
public:
    GstPeer(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<PeerShared> shared)
        : pipeline_(pipeline), webrtc_(webrtc), shared_(std::move(shared)) {}

    ~GstPeer() override {
        if (control_) control_->shut();
        if (pipeline_) stop_pipeline_async(pipeline_);
    }

    std::optional<std::string> local_description() const override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->local_sdp.empty()) return std::nullopt;
        return shared_->local_sdp;
    }
    std::optional<std::string> remote_description() const override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->remote_sdp.empty()) return std::nullopt;
        return shared_->remote_sdp;
    }

    asio::awaitable<Result<void>> set_description(bool local, SessionDescription description) {
        if (!pipeline_) co_return make_error("connection closed");
        auto parsed = parse_sdp(description.sdp);
        if (!parsed) co_return make_error(parsed.error());
        auto type = description.type == SessionDescription::Type::Offer ? GST_WEBRTC_SDP_TYPE_OFFER
                                                                        : GST_WEBRTC_SDP_TYPE_ANSWER;
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, parsed->release());
        GstElement* webrtc = webrtc_;
        const char* signal = local ? "set-local-description" : "set-remote-description";
        // Candidates start while the local description is being set; they need its mids.
        if (local) {
            std::lock_guard lock(shared_->mutex);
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
        update_mids();
        co_return ok_result();
    }

    asio::awaitable<Result<void>> set_remote_description(SessionDescription description) override {
        co_return co_await set_description(false, std::move(description));
    }

    asio::awaitable<Result<void>> add_ice_candidate(IceCandidateInit candidate) override {
        if (!pipeline_) co_return make_error("connection closed");
        std::optional<unsigned> mline;
        if (candidate.sdp_mline_index) mline = *candidate.sdp_mline_index;
        else if (candidate.sdp_mid) mline = mline_of(*candidate.sdp_mid);
        if (!mline) co_return make_error("candidate names no known media line");
        if (!candidate.candidate.empty() && !candidate.candidate.starts_with("candidate:")) {
            co_return make_error(fmt::format("not an ICE candidate: {}", candidate.candidate));
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(*mline),
                              candidate.candidate.empty() ? nullptr : candidate.candidate.c_str());
        co_return ok_result();
    }

    asio::awaitable<StatsReport> get_stats() override {
        StatsReport report;
        if (!pipeline_) co_return report;
        GstElement* webrtc = webrtc_;
        auto reply = co_await async_promise(
            [webrtc](GstPromise* p) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, p); }, asio::use_awaitable);
        if (!reply || reply_error(reply.get())) co_return report;
        gst_structure_foreach(
            reply.get(),
            [](GQuark, const GValue* value, gpointer data) -> gboolean {
                if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
                const GstStructure* s = gst_value_get_structure(value);
                GstWebRTCStatsType type{};
                if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) {
                    return TRUE;
                }
                auto& r = *static_cast<StatsReport*>(data);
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

    asio::awaitable<void> close() override {
        if (!pipeline_) co_return;
        if (control_) control_->shut();
        GstElement* pipeline = std::exchange(pipeline_, nullptr);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [pipeline](auto handler) {
                auto ex = asio::get_associated_executor(handler);
                auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
                stop_pipeline_async(pipeline, [ex, shared_handler] {
                    asio::post(ex, [shared_handler] { std::move (*shared_handler)(); });
                });
            },
            asio::use_awaitable);
        shared_->state.store(PeerConnectionState::Closed);
    }

    PeerConnectionState connection_state() const override { return shared_->state.load(); }

    void add_track(std::shared_ptr<GstSampleTrack> track) { tracks_.push_back(std::move(track)); }
    void set_control(std::shared_ptr<GstDataChannel> control) { control_ = std::move(control); }
    GstElement* webrtc() const { return webrtc_; }

private:
    std::optional<unsigned> mline_of(const std::string& mid) {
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
    void update_mids() {
        for (size_t i = 0; i < tracks_.size(); ++i) {
            GstWebRTCRTPTransceiver* t = nullptr;
            g_signal_emit_by_name(webrtc_, "get-transceiver", gint(i), &t);
            if (!t) continue;
            gchar* mid = nullptr;
            g_object_get(t, "mid", &mid, nullptr);
            tracks_[i]->set_mid(take_string(mid));
            gst_object_unref(t);
        }
    }

    GstElement* pipeline_;  // owned; null once closed
    GstElement* webrtc_;    // inside the pipeline
    std::shared_ptr<PeerShared> shared_;
    std::vector<std::shared_ptr<GstSampleTrack>> tracks_;
    std::shared_ptr<GstDataChannel> control_;
};

// ---- Building ------------------------------------------------------------------------------

const char* const kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
const char* const kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
const char* const kRepairedRidUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
const char* const kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

std::string video_preferences(bool av1, uint32_t ssrc) {
    std::string codec = av1 ? fmt::format("encoding-name=AV1, payload=(int){}, clock-rate=(int)90000, "
                                          "level-idx=(string)5, profile=(string)0, tier=(string)0",
                                          kAv1PayloadType)
                            : fmt::format("encoding-name=H264, payload=(int){}, clock-rate=(int)90000, "
                                          "level-asymmetry-allowed=(string)1, packetization-mode=(string)1, "
                                          "profile-level-id=(string)42e02a",
                                          kH264PayloadType);
    return fmt::format("application/x-rtp, media=(string)video, {}, rtcp-fb-nack=(boolean)true, "
                       "rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)false, rtcp-fb-transport-cc=(boolean)true, "
                       "extmap-1=(string){}, extmap-2=(string){}, extmap-3=(string){}, extmap-4=(string){}, "
                       "ssrc=(uint){}",
                       codec, kMidUri, kRidUri, kRepairedRidUri, kTwccUri, ssrc);
}

std::string audio_preferences(uint32_t ssrc) {
    return fmt::format("application/x-rtp, media=(string)audio, encoding-name=OPUS, payload=(int){}, "
                       "clock-rate=(int)48000, encoding-params=(string)2, minptime=(string)10, "
                       "useinbandfec=(string)1, rtcp-fb-transport-cc=(boolean)true, extmap-1=(string){}, "
                       "extmap-4=(string){}, ssrc=(uint){}",
                       kOpusPayloadType, kMidUri, kTwccUri, ssrc);
}

GstElement* make(const char* factory, const char* name = nullptr) { return gst_element_factory_make(factory, name); }

// webrtcbin takes STUN and TURN servers as URIs with the credentials inside.
std::string escape(const std::string& s) { return take_string(g_uri_escape_string(s.c_str(), nullptr, FALSE)); }

void configure_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
    bool stun_set = false;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto colon = url.find(':');
            if (colon == std::string::npos) continue;
            std::string scheme = lower(url.substr(0, colon));
            std::string rest = url.substr(colon + 1);
            while (rest.starts_with("/")) rest.erase(0, 1);
            if (scheme == "stun" || scheme == "stuns") {
                // The engine takes one STUN server; the first one listed is used.
                if (stun_set) continue;
                g_object_set(webrtc, "stun-server", ("stun://" + rest).c_str(), nullptr);
                stun_set = true;
            } else if (scheme == "turn" || scheme == "turns") {
                std::string uri = fmt::format("{}://{}:{}@{}", scheme, escape(server.username),
                                              escape(server.credential), rest);
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
                if (!added) rtc_log()->warn("TURN server not taken: {}://{}", scheme, rest);
            }
        }
    }
}

Result<void> bind_local_addresses(GstElement* webrtc, const std::vector<std::string>& addresses) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return make_error("no ICE agent");
    ObjectRef<GObject> ice_ref(ice);
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        return make_error("the ICE agent does not let local addresses be chosen");
    }
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) return make_error("no ICE agent");
    ObjectRef<NiceAgent> agent_ref(agent);
    // UDP only; TCP candidates are never offered.
    g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    for (const auto& text : addresses) {
        NiceAddress address;
        nice_address_init(&address);
        if (!nice_address_set_from_string(&address, text.c_str())) {
            return make_error(fmt::format("bad local address {}", text));
        }
        nice_address_set_port(&address, 0);
        if (!nice_agent_add_local_address(agent, &address)) {
            return make_error(fmt::format("cannot use local address {}", text));
        }
    }
    return ok_result();
}

void add_extensions(GstElement* payloader, bool video) {
    std::vector<std::pair<const char*, guint>> list = {{kMidUri, 1}, {kTwccUri, 4}};
    if (video) {
        list.push_back({kRidUri, 2});
        list.push_back({kRepairedRidUri, 3});
    }
    for (auto [uri, id] : list) {
        GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
        if (!ext) continue;
        gst_rtp_header_extension_set_id(ext, id);
        g_signal_emit_by_name(payloader, "add-extension", ext);
        gst_object_unref(ext);
    }
}

GstElement* make_appsrc(const char* name, const std::string& caps, guint64 max_bytes) {
    GstElement* src = make("appsrc", name);
    if (!src) return nullptr;
    CapsPtr c(gst_caps_from_string(caps.c_str()));
    // Before the answer nothing leaves: keep only a bounded backlog, dropping the oldest.
    g_object_set(src, "caps", c.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                 "block", FALSE, "max-bytes", max_bytes, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    return src;
}

// Links `last` to a new request pad of webrtcbin and sets up its transceiver.
Result<void> attach_transceiver(GstElement* last, GstElement* webrtc, const std::string& preferences, bool nack) {
    GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    if (!sink) return make_error("webrtcbin gave no sink pad");
    GstPad* src = gst_element_get_static_pad(last, "src");
    GstPadLinkReturn link = gst_pad_link(src, sink);
    gst_object_unref(src);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    if (link != GST_PAD_LINK_OK) {
        if (transceiver) gst_object_unref(transceiver);
        return make_error(fmt::format("track link failed: {}", gst_pad_link_get_name(link)));
    }
    if (!transceiver) return make_error("no transceiver for the track");
    CapsPtr caps(gst_caps_from_string(preferences.c_str()));
    if (!caps) {
        gst_object_unref(transceiver);
        return make_error("bad codec preferences");
    }
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 caps.get(), nullptr);
    if (nack) g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
    return ok_result();
}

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
    GstElement* pipeline;
    ~PipelineGuard() {
        if (pipeline) stop_pipeline_async(pipeline);
    }
};

}  // namespace

Result<void> init_webrtc_engine() {
    static const Result<void> result = init_once();
    return result;
}

Result<SessionDescription> parse_answer(std::string sdp) {
    if (auto init = init_webrtc_engine(); !init) return make_error(init.error());
    auto parsed = parse_sdp(sdp);
    if (!parsed) return make_error(parsed.error());
    return SessionDescription{SessionDescription::Type::Answer, std::move(sdp)};
}

asio::awaitable<Result<EngineParts>> build_engine_peer(EngineConfig config, PeerHandler handler,
                                                       Sender<DataChannelEvent> control_events) {
    if (auto init = init_webrtc_engine(); !init) co_return make_error(init.error());

    GstElement* pipeline = gst_pipeline_new(nullptr);
    PipelineGuard guard{pipeline};
    gst_object_ref_sink(pipeline);
    {
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, on_bus, nullptr, nullptr);
        gst_object_unref(bus);
    }
    GstElement* webrtc = make("webrtcbin", "webrtc");
    if (!webrtc) co_return make_error("cannot create webrtcbin");
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    configure_ice_servers(webrtc, config.ice_servers);
    if (auto bound = bind_local_addresses(webrtc, config.local_addresses); !bound) co_return make_error(bound.error());

    auto shared = std::make_shared<PeerShared>();
    shared->handler = std::move(handler);
    connect_shared(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), shared);
    connect_shared(webrtc, "notify::connection-state", G_CALLBACK(on_state_cb), shared);

    auto peer = std::make_shared<GstPeer>(pipeline, webrtc, shared);
    guard.pipeline = nullptr;  // the peer owns it now
    EngineParts parts;
    parts.peer = peer;

    // Video.
    GstElement* video_src = nullptr;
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
        g_object_set(pay, "aggregate-mode", 1 /* zero-latency */, nullptr);
        add_extensions(pay, true);
        CapsPtr setter_caps(gst_caps_from_string("application/x-rtp, profile-level-id=(string)42e02a"));
        g_object_set(setter, "caps", setter_caps.get(), "join", TRUE, "replace", FALSE, nullptr);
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
    g_signal_emit_by_name(webrtc, "create-data-channel", std::string(kControlLabel).c_str(), nullptr, &channel);
    if (!channel) co_return make_error("cannot create the data channel");
    auto control = std::make_shared<GstDataChannel>(channel, std::move(control_events));
    peer->set_control(control);
    parts.control = control;

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        co_return make_error("the WebRTC pipeline does not start");
    }

    auto reply = co_await async_promise(
        [webrtc](GstPromise* p) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, p); }, asio::use_awaitable);
    if (auto error = reply_error(reply.get())) co_return make_error(*error);
    if (!reply) co_return make_error("the engine made no offer");
    GstWebRTCSessionDescription* offer = nullptr;
    if (!gst_structure_get(reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) || !offer) {
        co_return make_error("the engine made no offer");
    }
    std::string text = rename_msid(sdp_text(offer->sdp));
    gst_webrtc_session_description_free(offer);
    // A named description: g++ 12 mishandles temporaries inside a co_await expression.
    SessionDescription local{SessionDescription::Type::Offer, std::move(text)};
    auto set = co_await peer->set_description(true, std::move(local));
    if (!set) co_return make_error(set.error());
    co_return parts;
}

}  // namespace parlowind::rtc
