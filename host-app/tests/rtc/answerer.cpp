/*
 * Plays the viewer's side of a WebRTC session inside the test process: it answers the host's offer
 * with a GStreamer webrtcbin, receives the media and records what arrived. The constructor builds
 * the pipeline and connects the signals; answer() then runs the SDP exchange, and candidates are
 * passed in and out by the test. Incoming pads get a branch chosen by codec, whose callbacks run
 * on engine threads and store their results under one mutex, while the getters copy them out under
 * the same lock. AV1 is not decoded: its RTP payloads are put together again by reassemble_av1(),
 * which also checks the packetization. Packet loss can be simulated by a probe in front of
 * decryption.
 */
#include "answerer.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

// Has to stand before the webrtc header, which otherwise warns that its API is unstable.
#define GST_USE_UNSTABLE_API 1
#include <agent.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "rtc/av1_rtp.hpp"
#include "rtc/webrtc_gst.hpp"

namespace parlowind::testing {

namespace {

// Returns the value and the number of bytes it took. Each byte gives 7 bits, lowest group first,
// and a clear top bit ends the number: 0xAC 0x02 is 44 + (2 << 7) = 300 in 2 bytes. Input that
// ends early, or has no end within 8 bytes, gives nullopt.
std::optional<std::pair<uint64_t, size_t>> read_leb(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && i < b.size(); ++i) {
        v |= uint64_t(b[i] & 0x7f) << (7 * i);
        if (!(b[i] & 0x80)) return std::make_pair(v, i + 1);
    }
    return std::nullopt;
}

// Waits for a promise outside any engine callback (the test's own thread). A success may
// come without a reply.
GstStructure* wait_reply(GstPromise* promise) {
    // The made-up "interrupted" structure lets reply_error() tell a promise that was never
    // answered from a success without a reply, which is null.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return gst_structure_new_empty("interrupted");
    const GstStructure* r = gst_promise_get_reply(promise);
    // The promise owns its reply, so a copy is made that stays valid once the caller drops the
    // promise. The caller frees it.
    return r ? gst_structure_copy(r) : nullptr;
}

// An empty string means success, also for a null reply. The structure stays the caller's.
std::string reply_error(GstStructure* reply) {
    if (!reply) return {};
    if (gst_structure_has_name(reply, "interrupted")) return "no reply";
    if (gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
        GError* e = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
        std::string t = e ? e->message : "error";
        if (e) g_error_free(e);
        return t;
    }
    return {};
}

}  // namespace

Av1AggregationHeader av1_aggregation_header(uint8_t b) {
    // From the top bit down: Z (the first element continues an earlier one), Y (the last element
    // goes on in the next payload), two bits of W (the element count, or 0), then N. For 0x50 that
    // gives Y set, W = 1, Z and N clear.
    return {bool(b & 0x80), bool(b & 0x40), bool(b & 0x08), (b >> 4) & 0x03};
}

// Turns the RTP payloads of one temporal unit, in order, back into a stream of OBUs with size
// fields. A fault in the packetization gives an error for the whole unit, so nothing partial is
// returned.
Result<std::vector<uint8_t>> reassemble_av1(const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> partial;  // an OBU (header and payload, no size field) being gathered
    bool open = false;
    // Writes one complete OBU and empties the buffer for the next. RTP leaves the size field out,
    // so its flag is set and the size inserted behind the header: 0x30 with 5 payload bytes
    // becomes 0x32, 0x05 and the 5 bytes.
    auto emit = [&](std::vector<uint8_t>& obu) -> Result<void> {
        if (obu.empty()) return make_error("empty OBU element");
        // Bit 0x04 marks an extension byte after the first header byte. The size field counts
        // neither of them.
        size_t header = (obu[0] & 0x04) ? 2 : 1;
        if (obu.size() < header) return make_error("OBU shorter than its header");
        out.push_back(uint8_t(obu[0] | 0x02));  // with its size field again
        if (header == 2) out.push_back(obu[1]);
        rtc::append_leb128(out, obu.size() - header);
        out.insert(out.end(), obu.begin() + long(header), obu.end());
        obu.clear();
        return ok_result();
    };
    for (size_t p = 0; p < payloads.size(); ++p) {
        const auto& payload = payloads[p];
        if (payload.empty()) return make_error("empty payload");
        auto h = av1_aggregation_header(payload[0]);
        // Z must repeat what the previous payload said with Y. `open` starts false, so a unit
        // whose first payload continues something is rejected, as happens when the packet before
        // it was lost.
        if (h.z != open) return make_error("Z bit does not match the previous payload's Y bit");
        std::span<const uint8_t> rest(payload.data() + 1, payload.size() - 1);
        std::vector<std::span<const uint8_t>> elements;
        while (!rest.empty()) {
            // With W given, the last element has no length and takes the rest of the payload. For
            // W = 2 the first element has a length and the second does not; for W = 0 each one has
            // a length.
            bool last_without_length = h.w != 0 && int(elements.size()) == h.w - 1;
            if (last_without_length) {
                elements.push_back(rest);
                rest = {};
                break;
            }
            auto leb = read_leb(rest);
            // read_leb() never uses more bytes than there are, so the subtraction cannot wrap,
            // whereas adding a huge length to an offset could.
            if (!leb || leb->first > rest.size() - leb->second) return make_error("bad element length");
            elements.push_back(rest.subspan(leb->second, size_t(leb->first)));
            rest = rest.subspan(leb->second + size_t(leb->first));
        }
        // Catches a payload that ran out before reaching the number of elements it announced.
        if (h.w != 0 && int(elements.size()) != h.w) return make_error("W does not match the element count");
        for (size_t i = 0; i < elements.size(); ++i) {
            partial.insert(partial.end(), elements[i].begin(), elements[i].end());
            // Only the last element can go on in the next payload. It then stays in `partial`, and
            // the next payload's first element is appended to it.
            bool continues = h.y && i + 1 == elements.size();
            if (!continues) {
                if (auto r = emit(partial); !r) return make_error(r.error());
            }
        }
        open = h.y;
    }
    if (open) return make_error("the last payload says the OBU goes on");
    return out;
}

// Polls about every 20 ms. The condition is tested before the clock, so it gets at least one try
// even with a zero timeout, and one more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Holds the pipeline and all that the callbacks collect. Signals, sinks and probes keep a plain
// pointer to it, so it must outlive the running pipeline.
struct AnsweringPeer::Impl {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;

    // Guards the collected results and `channel`, which engine threads write and the test thread
    // reads.
    mutable std::mutex mutex;
    std::vector<rtc::IceCandidateInit> candidates;
    std::vector<std::vector<uint8_t>> h264_aus;
    size_t video_frames = 0;
    size_t opus = 0;
    size_t audio_samples = 0;
    std::map<uint16_t, std::vector<uint8_t>> av1_pending;  // by sequence number, until the marker
    std::vector<std::vector<uint8_t>> av1_units;
    std::vector<std::string> errors;
    std::vector<int> video_ext_ids;
    std::map<std::string, std::set<int>> payload_types;  // by encoding name, from the RTP headers
    GstWebRTCDataChannel* channel = nullptr;
    std::vector<std::string> texts;
    // Atomic, since the test sets it while the drop probe reads it for packets in flight, without
    // the mutex.
    std::atomic<double> drop_fraction{0};
    double drop_acc = 0;
    std::atomic<uint64_t> dropped{0};
    bool probes_added = false;
    bool decode = true;

    ~Impl() {
        if (pipeline) {
            // The change to NULL stops the streaming threads before the members they write to are
            // destroyed. It has to come before the unref.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        if (channel) gst_object_unref(channel);
    }

    static Impl* of(gpointer p) { return static_cast<Impl*>(p); }

    GstElement* add(const char* factory) {
        GstElement* e = gst_element_factory_make(factory, nullptr);
        if (!e) throw std::runtime_error(std::string("missing element ") + factory);
        // The bin takes over the new element's floating reference, so the returned pointer is
        // borrowed and lives as long as the pipeline.
        gst_bin_add(GST_BIN(pipeline), e);
        return e;
    }

    static GstPadProbeReturn count_buffers(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* counter = static_cast<std::pair<Impl*, int>*>(data);
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard lock(counter->first->mutex);
        // The number in the pair picks the counter: 0 for decoded video frames, any other value
        // for Opus packets.
        if (counter->second == 0) {
            ++counter->first->video_frames;
        } else {
            ++counter->first->opus;
        }
        (void)b;
        return GST_PAD_PROBE_OK;
    }

    void sync_new(std::vector<GstElement*> elements) {
        // An element added to a running pipeline stays in the NULL state until told to follow its
        // parent, and would turn away data until then.
        for (auto* e : elements) gst_element_sync_state_with_parent(e);
    }

    static GstFlowReturn on_au(GstAppSink* sink, gpointer data) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstBuffer* b = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            std::lock_guard lock(of(data)->mutex);
            // The bytes are copied, as the mapping ends with the unmap below. The capsfilter in
            // front makes each sample one whole access unit.
            of(data)->h264_aus.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    static GstFlowReturn on_pcm(GstAppSink* sink, gpointer data) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstBuffer* b = gst_sample_get_buffer(sample);
        std::lock_guard lock(of(data)->mutex);
        // Two bytes for each of two channels make one sample: a buffer of 3840 bytes counts as
        // 960.
        of(data)->audio_samples += gst_buffer_get_size(b) / 4;  // S16 stereo
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    static GstFlowReturn on_av1_rtp(GstAppSink* sink, gpointer data) {
        Impl* self = of(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstBuffer* b = gst_sample_get_buffer(sample);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) {
            auto* payload = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
            // Copied out before the unmap, because the payload is kept until the rest of its unit
            // has come.
            std::vector<uint8_t> bytes(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
            uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
            bool marker = gst_rtp_buffer_get_marker(&rtp);
            gst_rtp_buffer_unmap(&rtp);
            std::lock_guard lock(self->mutex);
            // Packets are kept by sequence number until one with the marker bit ends the temporal
            // unit.
            self->av1_pending[seq] = std::move(bytes);
            if (marker) {
                std::vector<std::vector<uint8_t>> payloads;
                // Sequence numbers may wrap inside a unit; order them from the first one.
                uint16_t first = self->av1_pending.begin()->first;
                // The map sorts by number, so a unit that wraps has its start at the high end.
                // With 65534, 65535, 0 and 1 the spread is 65535, above 0x8000, and the first
                // number above 0x8000, 65534, becomes the start.
                if (self->av1_pending.rbegin()->first - first > 0x8000) first = self->av1_pending.upper_bound(0x8000)->first;
                // The 16-bit counter wraps from 65535 to 0 by itself. The walk stops at the marker
                // packet or at the first gap; the shortened list then goes to the reassembly as it
                // is.
                for (uint16_t s = first;; ++s) {
                    auto it = self->av1_pending.find(s);
                    if (it == self->av1_pending.end()) break;
                    payloads.push_back(std::move(it->second));
                    if (s == seq) break;
                }
                // Cleared whatever the outcome, so that leftovers of one unit cannot mix with the
                // next.
                self->av1_pending.clear();
                auto unit = reassemble_av1(payloads);
                if (unit) self->av1_units.push_back(std::move(*unit));
                else self->errors.push_back(unit.error());
            }
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Records which header extension ids occur on a video stream, each once and in the order first
    // seen. It sits on the incoming pad because the headers are gone after depayloading.
    static GstPadProbeReturn note_extensions(GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!b || !gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        std::vector<int> ids;
        // The one-byte header form allows ids 1 to 14; 0 is padding and 15 is reserved.
        for (int id = 1; id <= 14; ++id) {
            gpointer d = nullptr;
            guint size = 0;
            if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(id), 0, &d, &size)) ids.push_back(id);
        }
        gst_rtp_buffer_unmap(&rtp);
        std::lock_guard lock(of(data)->mutex);
        for (int id : ids) {
            if (std::find(of(data)->video_ext_ids.begin(), of(data)->video_ext_ids.end(), id) ==
                of(data)->video_ext_ids.end()) {
                of(data)->video_ext_ids.push_back(id);
            }
        }
        return GST_PAD_PROBE_OK;
    }

    // Gives the probe the encoding name beside the owner. One is allocated for each pad and freed
    // by the probe's destroy callback.
    struct PayloadTypeProbe {
        Impl* self;
        std::string encoding;
    };
    static GstPadProbeReturn note_payload_type(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* probe = static_cast<PayloadTypeProbe*>(data);
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!b || !gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        int pt = gst_rtp_buffer_get_payload_type(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        std::lock_guard lock(probe->self->mutex);
        probe->self->payload_types[probe->encoding].insert(pt);
        return GST_PAD_PROBE_OK;
    }

    GstAppSink* make_sink(GstFlowReturn (*fn)(GstAppSink*, gpointer)) {
        auto* sink = GST_APP_SINK(add("appsink"));
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = fn;
        gst_app_sink_set_callbacks(sink, &callbacks, this, nullptr);
        // Without "sync" the sink takes data as it comes and not by the clock. Without "async" a
        // sink added late does not make the pipeline wait for a first buffer.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        return sink;
    }

    // One receiving branch per incoming stream, chosen by its encoding.
    void on_pad(GstPad* pad) {
        // webrtcbin may also announce sink pads; only source pads carry received media.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        // A pad that has not negotiated yet has no current caps; the query then tells what it can
        // produce.
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        std::string encoding = gst_structure_get_string(s, "encoding-name") ? gst_structure_get_string(s, "encoding-name") : "";
        gst_caps_unref(caps);
        // Placed before the branches, so payload types are recorded even when nothing is decoded
        // or the encoding is unknown.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_payload_type, new PayloadTypeProbe{this, encoding},
                          [](gpointer d) { delete static_cast<PayloadTypeProbe*>(d); });
        // In this mode the media is only received and thrown away: access units, frames, samples,
        // AV1 units and extension ids stay empty.
        if (!decode) {
            GstElement* fake = add("fakesink");
            g_object_set(fake, "sync", FALSE, "async", FALSE, nullptr);
            sync_new({fake});
            link(pad, fake);
        } else if (encoding == "H264") {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_extensions, this, nullptr);
            GstElement* depay = add("rtph264depay");
            GstElement* parse = add("h264parse");
            GstElement* filter = add("capsfilter");
            GstCaps* au = gst_caps_from_string("video/x-h264, stream-format=byte-stream, alignment=au");
            g_object_set(filter, "caps", au, nullptr);
            gst_caps_unref(au);
            // One branch keeps the encoded access units, the other decodes them for the frame
            // count. Each has its own queue, and so its own thread, so a slow decoder does not
            // hold up the recording directly.
            GstElement* tee = add("tee");
            GstElement* q1 = add("queue");
            GstElement* q2 = add("queue");
            // Made by hand and not with add(), which would throw if this decoder is not installed;
            // here a second one is tried.
            GstElement* decoder = gst_element_factory_make("avdec_h264", nullptr);
            if (!decoder) decoder = gst_element_factory_make("openh264dec", nullptr);
            gst_bin_add(GST_BIN(pipeline), decoder);
            GstElement* fake = add("fakesink");
            g_object_set(fake, "sync", FALSE, "async", FALSE, nullptr);
            GstAppSink* sink = make_sink(on_au);
            gst_element_link_many(depay, parse, filter, tee, nullptr);
            gst_element_link_many(tee, q1, GST_ELEMENT(sink), nullptr);
            gst_element_link_many(tee, q2, decoder, fake, nullptr);
            // Counting behind the decoder means that only frames which really decoded are counted,
            // not those that merely arrived.
            GstPad* dec_src = gst_element_get_static_pad(decoder, "src");
            gst_pad_add_probe(dec_src, GST_PAD_PROBE_TYPE_BUFFER, count_buffers, new std::pair<Impl*, int>(this, 0),
                              [](gpointer d) { delete static_cast<std::pair<Impl*, int>*>(d); });
            gst_object_unref(dec_src);
            sync_new({depay, parse, filter, tee, q1, q2, decoder, fake, GST_ELEMENT(sink)});
            // Linked last, once the whole branch is running, so the first buffer finds every
            // element ready for it.
            link(pad, depay);
        } else if (encoding == "OPUS") {
            GstElement* depay = add("rtpopusdepay");
            GstElement* dec = add("opusdec");
            GstElement* conv = add("capsfilter");
            // Pins the format that on_pcm() relies on when it divides the byte count by 4.
            GstCaps* pcm = gst_caps_from_string("audio/x-raw, format=S16LE, channels=2");
            g_object_set(conv, "caps", pcm, nullptr);
            gst_caps_unref(pcm);
            GstAppSink* sink = make_sink(on_pcm);
            gst_element_link_many(depay, dec, conv, GST_ELEMENT(sink), nullptr);
            // Counted between depayloader and decoder, so this is the number of packets,
            // independent of how they decode.
            GstPad* dep_src = gst_element_get_static_pad(depay, "src");
            gst_pad_add_probe(dep_src, GST_PAD_PROBE_TYPE_BUFFER, count_buffers, new std::pair<Impl*, int>(this, 1),
                              [](gpointer d) { delete static_cast<std::pair<Impl*, int>*>(d); });
            gst_object_unref(dep_src);
            sync_new({depay, dec, conv, GST_ELEMENT(sink)});
            link(pad, depay);
        } else if (encoding == "AV1") {
            // The sink sits directly on the RTP stream without a depayloader, so that the
            // packetization itself can be checked.
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_extensions, this, nullptr);
            GstAppSink* sink = make_sink(on_av1_rtp);
            sync_new({GST_ELEMENT(sink)});
            link(pad, GST_ELEMENT(sink));
        } else {
            // An unknown stream still needs a sink, as an unlinked pad would return an error
            // upstream.
            GstElement* fake = add("fakesink");
            sync_new({fake});
            link(pad, fake);
        }
    }

    static void link(GstPad* pad, GstElement* next) {
        GstPad* sink = gst_element_get_static_pad(next, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }

    // Drops a share of incoming RTP before the engine decrypts it.
    static GstPadProbeReturn drop_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        Impl* self = of(data);
        auto is_rtp = [](GstBuffer* b) {
            uint8_t head[2] = {0, 0};
            if (gst_buffer_extract(b, 0, head, 2) != 2) return false;
            // Traffic sharing the socket is told apart by its first byte: RTP and RTCP begin with
            // 128 to 191. In the second byte RTCP types fill 192 to 223, while a dynamic payload
            // type of 96 or more with the marker bit gives at least 224.
            if (head[0] < 128 || head[0] > 191) return false;  // STUN, DTLS
            return !(head[1] >= 192 && head[1] <= 223);        // RTCP
        };
        auto should_drop = [self]() {
            double f = self->drop_fraction.load();
            if (f <= 0) return false;
            // Spreads the losses evenly and repeatably, without random numbers: at 0.25 the sum
            // reaches 1 on every fourth RTP packet, which is dropped. The remainder is carried
            // over, so the share holds over time.
            self->drop_acc += f;
            if (self->drop_acc < 1) return false;
            self->drop_acc -= 1;
            self->dropped.fetch_add(1);
            return true;
        };
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
            if (is_rtp(b) && should_drop()) return GST_PAD_PROBE_DROP;
        } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
            // This takes over the probe's reference and may return another list, so the result has
            // to be put back into the probe info below.
            list = gst_buffer_list_make_writable(list);
            // Runs backwards so that a removal does not shift the entries still to be looked at.
            for (guint i = gst_buffer_list_length(list); i-- > 0;) {
                if (is_rtp(gst_buffer_list_get(list, i)) && should_drop()) gst_buffer_list_remove(list, i, 1);
            }
            GST_PAD_PROBE_INFO_DATA(info) = list;
        }
        return GST_PAD_PROBE_OK;
    }

    // Puts the probe on each ICE source found in the pipeline, at any depth. The flag is set only
    // when one was found, so a call made too early does nothing and a later one tries again.
    void add_drop_probes() {
        if (probes_added) return;
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* e = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* f = gst_element_get_factory(e);
            if (f && std::strcmp(GST_OBJECT_NAME(f), "nicesrc") == 0) {
                GstPad* src = gst_element_get_static_pad(e, "src");
                gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  drop_probe, this, nullptr);
                gst_object_unref(src);
                probes_added = true;
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
};

AnsweringPeer::AnsweringPeer(bool decode) : impl_(std::make_shared<Impl>()) {
    // Must come before any element is created. Failure is thrown, so a peer that exists has a
    // working engine.
    if (auto r = rtc::init_webrtc_engine(); !r) throw std::runtime_error(r.error());
    Impl* self = impl_.get();
    self->decode = decode;
    self->pipeline = gst_pipeline_new(nullptr);
    // Turns the floating reference into one of our own, which the destructor of Impl gives back.
    gst_object_ref_sink(self->pipeline);
    GstBus* bus = gst_element_get_bus(self->pipeline);
    // A message dropped here is ours to release: it holds its source element.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);
    self->webrtc = self->add("webrtcbin");
    g_object_set(self->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Loopback only: the agent offers no address it was not given.
    GObject* ice = nullptr;
    g_object_get(self->webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    // Both agents come back with a reference added, released below once the address is set.
    g_object_get(ice, "agent", &agent, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    g_object_set(agent, "ice-tcp", FALSE, nullptr);
    g_object_unref(agent);
    g_object_unref(ice);

    // The handlers are connected before the pipeline starts, so no candidate, pad or channel is
    // missed. They run on engine threads.
    g_signal_connect(self->webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                         std::lock_guard lock(Impl::of(d)->mutex);
                         Impl::of(d)->candidates.push_back({c ? c : "", std::nullopt, uint16_t(mline)});
                     }), self);
    g_signal_connect(self->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer d) {
                         Impl::of(d)->on_pad(pad);
                     }), self);
    g_signal_connect(self->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                         Impl* s = Impl::of(d);
                         g_signal_connect(ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* t, gpointer d2) {
                                              std::lock_guard lock(Impl::of(d2)->mutex);
                                              Impl::of(d2)->texts.emplace_back(t ? t : "");
                                          }), s);
                         std::lock_guard lock(s->mutex);
                         // Only the first channel is kept for sending and for the state queries,
                         // with its own reference. Texts are collected from every channel, as each
                         // gets the handler above.
                         if (!s->channel) s->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch));
                     }), self);
    gst_element_set_state(self->pipeline, GST_STATE_PLAYING);
}

AnsweringPeer::~AnsweringPeer() = default;

// Sets the offer, creates the answer and sets it locally, waiting for each step since the next one
// needs its result. It blocks, so it must be called from the test's own thread and not from an
// engine callback. The first step that fails ends it with an error naming that step.
Result<std::string> AnsweringPeer::answer(const std::string& offer_sdp) {
    Impl* self = impl_.get();
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK) return make_error("bad offer");
    // The description takes over `sdp`, so freeing the description later frees both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(self->webrtc, "set-remote-description", offer, p);
    GstStructure* reply = wait_reply(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    std::string error = reply_error(reply);
    if (reply) gst_structure_free(reply);
    if (!error.empty()) return make_error("set-remote-description: " + error);

    p = gst_promise_new();
    g_signal_emit_by_name(self->webrtc, "create-answer", nullptr, p);
    reply = wait_reply(p);
    gst_promise_unref(p);
    error = reply_error(reply);
    GstWebRTCSessionDescription* answer = nullptr;
    if (error.empty() && reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (reply) gst_structure_free(reply);
    if (!answer) return make_error("create-answer: " + (error.empty() ? std::string("no answer") : error));
    // The text is taken before the answer is set locally, so it holds no candidates gathered
    // afterwards; those come through take_candidates().
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string out = text;
    g_free(text);

    p = gst_promise_new();
    g_signal_emit_by_name(self->webrtc, "set-local-description", answer, p);
    reply = wait_reply(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(answer);
    error = reply_error(reply);
    if (reply) gst_structure_free(reply);
    if (!error.empty()) return make_error("set-local-description: " + error);
    // The probes look for the ICE elements only now that both descriptions are set and the
    // transports have been created.
    self->add_drop_probes();
    return out;
}

void AnsweringPeer::add_candidate(const rtc::IceCandidateInit& candidate) {
    guint mline = candidate.sdp_mline_index.value_or(0);
    // An empty candidate marks the end of the other side's candidates, which webrtcbin expects as
    // null. A missing line index counts as section 0.
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline,
                          candidate.candidate.empty() ? nullptr : candidate.candidate.c_str());
}

std::vector<rtc::IceCandidateInit> AnsweringPeer::take_candidates() {
    std::lock_guard lock(impl_->mutex);
    // Leaves an empty list behind, so each candidate is handed out once and the test can call this
    // repeatedly while they trickle in.
    return std::exchange(impl_->candidates, {});
}

void AnsweringPeer::set_rtp_drop_fraction(double fraction) {
    // Tries again in case answer() found no ICE source; once the probes are in place this does
    // nothing.
    impl_->add_drop_probes();
    impl_->drop_fraction.store(fraction);
}

uint64_t AnsweringPeer::dropped_rtp_packets() const { return impl_->dropped.load(); }

bool AnsweringPeer::connected() const {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(impl_->webrtc, "connection-state", &s, nullptr);
    return s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

void AnsweringPeer::vanish() {
    // The host's packets now find no one; nothing was said before.
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
}

std::vector<std::vector<uint8_t>> AnsweringPeer::h264_access_units() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->h264_aus;
}
size_t AnsweringPeer::decoded_video_frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->video_frames;
}
size_t AnsweringPeer::opus_packets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opus;
}
size_t AnsweringPeer::decoded_audio_samples() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->audio_samples;
}
std::vector<std::vector<uint8_t>> AnsweringPeer::av1_temporal_units() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->av1_units;
}
std::vector<std::string> AnsweringPeer::media_errors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->errors;
}
std::set<int> AnsweringPeer::rtp_payload_types(const std::string& encoding) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->payload_types.find(encoding);
    // An encoding that was never seen gives an empty set and adds no entry to the map.
    return it == impl_->payload_types.end() ? std::set<int>{} : it->second;
}

std::vector<int> AnsweringPeer::video_extension_ids() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->video_ext_ids;
}

bool AnsweringPeer::channel_open() const {
    // Covers the pointer, which an engine thread may be setting at this moment. Without a channel
    // the answer is simply false, so this can be polled with wait_until().
    std::lock_guard lock(impl_->mutex);
    if (!impl_->channel) return false;
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(impl_->channel, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

std::optional<std::string> AnsweringPeer::channel_label() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->channel) return std::nullopt;
    gchar* label = nullptr;
    g_object_get(impl_->channel, "label", &label, nullptr);
    std::string out = label ? label : "";
    g_free(label);
    return out;
}

Result<void> AnsweringPeer::send_text(const std::string& text) {
    GstWebRTCDataChannel* ch = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        // The extra reference keeps the channel alive after the lock is released. The send then
        // runs without the mutex, which the engine's callbacks need as well.
        if (impl_->channel) ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(impl_->channel));
    }
    if (!ch) return make_error("no data channel");
    GError* error = nullptr;
    bool ok = gst_webrtc_data_channel_send_string_full(ch, text.c_str(), &error);
    gst_object_unref(ch);
    if (!ok) {
        std::string m = error ? error->message : "send failed";
        if (error) g_error_free(error);
        return make_error(m);
    }
    return ok_result();
}

std::vector<std::string> AnsweringPeer::received_texts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->texts;
}

}  // namespace parlowind::testing
