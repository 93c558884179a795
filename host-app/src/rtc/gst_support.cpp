/*
 * Turns promise replies and SDP text into results the coroutines can return, and takes pipelines
 * down away from the calling thread. A parsed message is owned by SdpPtr from the moment parsing
 * succeeds, so the later checks can simply return.
 */
#include "rtc/gst_support.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <thread>

#include "common/thread_name.hpp"
#include "rtc/gst_ice.hpp"
#include "signaling/blocking_pool.hpp"

namespace parlowind::rtc::gst {

namespace asio = boost::asio;

// A null reply means success. The name "interrupted" is the one async_promise gives to a promise
// that ended without a reply.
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

Result<SdpPtr> parse_sdp(const std::string& text) {
    if (text.empty()) return make_error("SDP parse error: empty session description");
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) {
        if (msg) gst_sdp_message_free(msg);
        return make_error("SDP parse error: unreadable session description");
    }
    SdpPtr sdp(msg);
    // Text can get through the parser and still lack these lines, so a version of 0 and at least
    // one media line are required separately.
    const gchar* version = gst_sdp_message_get_version(msg);
    if (!version || std::strcmp(version, "0") != 0) return make_error("SDP parse error: missing or bad v= line");
    if (gst_sdp_message_medias_len(msg) == 0) return make_error("SDP parse error: no m= line");
    return sdp;
}

std::string sdp_text(const GstSDPMessage* msg) { return take_string(gst_sdp_message_as_text(msg)); }

// Takes over one reference to `pipeline`, which the caller must not use afterwards without another
// of its own. `done` runs on the pool thread, before any wait for the ICE agent.
void stop_pipeline_async(GstElement* pipeline, std::function<void()> done) {
    asio::post(signaling::blocking_pool(), [pipeline, done = std::move(done)] {
        // Must be made first, while the pipeline is sure to exist: the unref below may destroy it.
        auto ice = std::make_shared<IceReleaseWatch>(pipeline);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        if (done) done();
        // The wait for the agent can last seconds: on a thread of its own, so that the pool's
        // two threads stay free for the fetches and take-downs of the next connections.
        if (!ice->released()) {
            std::thread([ice] {
                set_current_thread_name("parlowind-ice-end");
                ice->wait();
            }).detach();
        }
    });
}

}  // namespace parlowind::rtc::gst
