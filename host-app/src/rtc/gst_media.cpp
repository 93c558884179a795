/*
 * Feeds encoded H.264, Opus and AV1 samples into appsrc elements and sets up what webrtcbin needs
 * to offer them. write_sample joins H.264 units into whole access units, passes Opus packets on
 * singly, and wraps AV1 in RTP packets itself; all three are stamped from the pipeline's running
 * time. The free functions build the codec preferences, payloader extensions, sources and
 * transceivers. Only the mid has a lock, so calls to write_sample on one track must not overlap.
 */
#include "rtc/gst_media.hpp"

#include <random>

#include <gst/rtp/rtp.h>

namespace parlowind::rtc::gst {

namespace {

// The same URIs go into the codec preferences and the payloaders; the id paired with each must
// agree in both places and in av1_packet.
const char* const kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
const char* const kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
const char* const kRepairedRidUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
const char* const kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

}  // namespace

// Clock time minus base time: a clock at 1005 with a base of 1000 gives 5. Without a clock, or
// with a clock not past the base, the result is 0, since the unsigned subtraction would wrap to a
// huge time.
GstClockTime running_time(GstElement* pipeline) {
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock) return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipeline);
    return now > base ? now - base : 0;
}

GstSampleTrack::GstSampleTrack(TrackKind kind, GstElement* pipeline, GstElement* appsrc, std::string id, uint32_t ssrc)
    : kind_(kind), pipeline_(pipeline), appsrc_(appsrc), id_(std::move(id)), ssrc_(ssrc) {
    // The track holds its own references because next_stamp and push use these elements for as
    // long as it lives.
    gst_object_ref(pipeline_);
    gst_object_ref(appsrc_);
    // RTP sequence numbers and timestamps should start at random values. Both are used only for
    // AV1, where this class writes the RTP header itself.
    std::random_device rd;
    seq_ = static_cast<uint16_t>(rd());
    rtp_offset_ = rd();
}

GstSampleTrack::~GstSampleTrack() {
    gst_object_unref(appsrc_);
    gst_object_unref(pipeline_);
}

Result<void> GstSampleTrack::write_sample(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point,
                                          std::chrono::nanoseconds duration) {
    // Zero and negative durations both become 0, which for H.264 means that more units of the same
    // access unit follow.
    GstClockTime dur = duration.count() > 0 ? GstClockTime(duration.count()) : 0;
    if (kind_ == TrackKind::H264) {
        // The units of one access unit gather until the one that carries its duration.
        static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
        // Checked before anything is appended, so the backlog stays bounded; on overflow
        // everything gathered so far is dropped along with the new unit.
        if (pending_.size() + bytes.size() > kMaxAccessUnit) {
            pending_.clear();
            return make_error("access unit too large");
        }
        // Each unit gets a start code. A 100-byte unit without a duration followed by a 5000-byte
        // unit with one leaves as a single buffer of 104 + 5004 = 5108 bytes.
        pending_.insert(pending_.end(), kStartCode, kStartCode + 4);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        if (dur == 0) return ok_result();
        // The stamp is taken only once the access unit is complete, so its units share one time
        // and advance the stamps once.
        GstClockTime pts = next_stamp(dur);
        // The buffer gets a copy of the bytes, which is why pending_ can be cleared right after.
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
    // Converts nanoseconds to the 90 kHz video clock: a pts of 20 ms adds 1800 to the offset. The
    // 32-bit sum may wrap, as RTP timestamps do. Every packet of the sample carries this same
    // value.
    uint32_t rtp_ts = rtp_offset_ + uint32_t(gst_util_uint64_scale(pts, 90000, GST_SECOND));
    GstBufferList* list = gst_buffer_list_new_sized(payloads->size());
    for (const auto& p : *payloads) {
        gst_buffer_list_add(list, av1_packet(p, rtp_ts, pts));
    }
    // An empty list is not pushed, so it has to be released here.
    if (gst_buffer_list_length(list) == 0) {
        gst_buffer_list_unref(list);
        return ok_result();
    }
    // The push takes over the list whatever it returns, so the error path must not release it.
    GstFlowReturn flow = gst_app_src_push_buffer_list(GST_APP_SRC(appsrc_), list);
    if (flow != GST_FLOW_OK) return make_error(fmt::format("sample not taken: {}", gst_flow_get_name(flow)));
    return ok_result();
}

// One RTP packet: header, one-byte header extensions (mid, transport-wide sequence slot), payload.
GstBuffer* GstSampleTrack::av1_packet(const Av1Payload& p, uint32_t rtp_ts, GstClockTime pts) {
    std::string mid;
    {
        // set_mid takes the same lock, so the mid can be changed while samples are being written.
        std::lock_guard lock(mid_mutex_);
        mid = mid_;
    }
    std::vector<uint8_t> ext;
    // A one-byte extension header holds the id in its high four bits and the length minus one in
    // the low four, so only 1 to 16 bytes fit. The mid "0" becomes 0x10 0x30; an empty or longer
    // mid is left out.
    if (!mid.empty() && mid.size() <= 16) {
        ext.push_back(uint8_t((kMidExtensionId << 4) | (mid.size() - 1)));
        ext.insert(ext.end(), mid.begin(), mid.end());
    }
    // Gives 0x41, id 4 with two data bytes; the counter follows with its high byte first. After
    // the mid "0" the block is 2 + 3 = 5 bytes long and is padded with zeros to 8.
    ext.push_back(uint8_t((kTwccExtensionId << 4) | 1));
    ext.push_back(uint8_t(twcc_ >> 8));
    ext.push_back(uint8_t(twcc_));
    ++twcc_;
    while (ext.size() % 4) ext.push_back(0);
    std::vector<uint8_t> packet;
    // 12 bytes of fixed RTP header and 4 of extension header come before the extensions and the
    // payload.
    packet.reserve(12 + 4 + ext.size() + p.bytes.size());
    packet.push_back(0x90);  // version 2, extension present
    // The marker is the top bit and the payload type fills the seven below it.
    packet.push_back(uint8_t((p.marker ? 0x80 : 0) | kAv1PayloadType));
    packet.push_back(uint8_t(seq_ >> 8));
    packet.push_back(uint8_t(seq_));
    // Wraps from 65535 to 0, as RTP sequence numbers do.
    ++seq_;
    for (int shift : {24, 16, 8, 0}) packet.push_back(uint8_t(rtp_ts >> shift));
    for (int shift : {24, 16, 8, 0}) packet.push_back(uint8_t(ssrc_ >> shift));
    // 0xBEDE announces the one-byte extension form. The length after it counts 32-bit words
    // without these four bytes, so 8 bytes of extensions are written as 2; this is why the block
    // had to be padded.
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

std::string video_preferences(bool av1, uint32_t ssrc) {
    std::string codec = av1 ? fmt::format("encoding-name=AV1, payload=(int){}, clock-rate=(int)90000, "
                                          "level-idx=(string)5, profile=(string)0, tier=(string)0",
                                          kAv1PayloadType)
                            : fmt::format("encoding-name=H264, payload=(int){}, clock-rate=(int)90000, "
                                          "level-asymmetry-allowed=(string)1, packetization-mode=(string)1, "
                                          "profile-level-id=(string)42e02a",
                                          kH264PayloadType);
    // Each extmap number is the id of its URI: 1 and 4 must equal kMidExtensionId and
    // kTwccExtensionId, and all four must match add_extensions.
    return fmt::format("application/x-rtp, media=(string)video, {}, rtcp-fb-nack=(boolean)true, "
                       "rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)false, rtcp-fb-transport-cc=(boolean)true, "
                       "extmap-1=(string){}, extmap-2=(string){}, extmap-3=(string){}, extmap-4=(string){}, "
                       "ssrc=(uint){}",
                       codec, kMidUri, kRidUri, kRepairedRidUri, kTwccUri, ssrc);
}

// Names only extensions 1 and 4, the same pair that add_extensions gives a payloader when video is
// false.
std::string audio_preferences(uint32_t ssrc) {
    return fmt::format("application/x-rtp, media=(string)audio, encoding-name=OPUS, payload=(int){}, "
                       "clock-rate=(int)48000, encoding-params=(string)2, minptime=(string)10, "
                       "useinbandfec=(string)1, rtcp-fb-transport-cc=(boolean)true, extmap-1=(string){}, "
                       "extmap-4=(string){}, ssrc=(uint){}",
                       kOpusPayloadType, kMidUri, kTwccUri, ssrc);
}
void add_extensions(GstElement* payloader, bool video) {
    std::vector<std::pair<const char*, guint>> list = {{kMidUri, 1}, {kTwccUri, 4}};
    if (video) {
        list.push_back({kRidUri, 2});
        list.push_back({kRepairedRidUri, 3});
    }
    for (auto [uri, id] : list) {
        GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri);
        // Null when no installed element handles the URI; the payloader then goes without that
        // extension.
        if (!ext) continue;
        gst_rtp_header_extension_set_id(ext, id);
        g_signal_emit_by_name(payloader, "add-extension", ext);
        gst_object_unref(ext);
    }
}

GstElement* make_appsrc(const char* name, const std::string& caps, guint64 max_bytes) {
    GstElement* src = make("appsrc", name);
    if (!src) return nullptr;
    // Timestamping by the source is off because write_sample sets the times itself, and blocking
    // is off so that a full queue does not stall the writer.
    CapsPtr c(gst_caps_from_string(caps.c_str()));
    // Before the answer nothing leaves: keep only a bounded backlog, dropping the oldest.
    g_object_set(src, "caps", c.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                 "block", FALSE, "max-bytes", max_bytes, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    return src;
}

// Links `last` to a new request pad of webrtcbin and sets up its transceiver.
Result<void> attach_transceiver(GstElement* last, GstElement* webrtc, const std::string& preferences, bool nack) {
    // Requesting the pad makes webrtcbin create the transceiver, which is then read from the pad's
    // property.
    GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    if (!sink) return make_error("webrtcbin gave no sink pad");
    GstPad* src = gst_element_get_static_pad(last, "src");
    GstPadLinkReturn link = gst_pad_link(src, sink);
    gst_object_unref(src);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    // Tested only after both pads are released, so a failed link leaves just the transceiver to
    // let go of.
    if (link != GST_PAD_LINK_OK) {
        if (transceiver) gst_object_unref(transceiver);
        return make_error(fmt::format("track link failed: {}", gst_pad_link_get_name(link)));
    }
    if (!transceiver) return make_error("no transceiver for the track");
    CapsPtr caps(gst_caps_from_string(preferences.c_str()));
    // Null when the preferences text does not parse as caps.
    if (!caps) {
        gst_object_unref(transceiver);
        return make_error("bad codec preferences");
    }
    // Send-only, as the host takes no media back on this track.
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 caps.get(), nullptr);
    if (nack) g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
    return ok_result();
}

}  // namespace parlowind::rtc::gst
