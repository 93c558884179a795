#pragma once
// Small helpers shared by the WebRTC engine's files (the gst_* files and webrtc_gst.cpp):
// owners of GLib and GStreamer references, GStreamer promises bridged to Asio completions,
// SDP parsing, and taking a pipeline down off the engine's threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "common/logging.hpp"
#include "common/result.hpp"

namespace parlowind::rtc::gst {

namespace asio = boost::asio;

inline std::shared_ptr<spdlog::logger> rtc_log() { return log_target("parlowind_host::rtc"); }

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

inline std::string take_string(gchar* s) {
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
std::optional<std::string> reply_error(const GstStructure* reply);

// ---- SDP ------------------------------------------------------------------------------------

Result<SdpPtr> parse_sdp(const std::string& text);
std::string sdp_text(const GstSDPMessage* msg);

// ---- Signals and elements ---------------------------------------------------------------------

template <class T>
void connect_shared(gpointer object, const char* signal, GCallback callback, const std::shared_ptr<T>& shared) {
    g_signal_connect_data(object, signal, callback, new std::shared_ptr<T>(shared),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); },
                          GConnectFlags(0));
}

inline GstElement* make(const char* factory, const char* name = nullptr) {
    return gst_element_factory_make(factory, name);
}

// Takes the pipeline down on a pool thread: never inside one of its own signals, never
// holding up the caller. `done` runs once it is down; the pool thread then stays until the
// pipeline's ICE agent is gone (see IceReleaseWatch).
void stop_pipeline_async(GstElement* pipeline, std::function<void()> done = {});

}  // namespace parlowind::rtc::gst
