#include "rtc/gst_ice.hpp"

#include <condition_variable>
#include <mutex>

#include <agent.h>
#include <fmt/format.h>

#include "common/ascii_text.hpp"

namespace parlowind::rtc::gst {

namespace {

// webrtcbin takes STUN and TURN servers as URIs with the credentials inside.
std::string escape(const std::string& s) { return take_string(g_uri_escape_string(s.c_str(), nullptr, FALSE)); }

// Runs what is due on GLib's default main context, unless another thread (the tray's) is
// running it already.
void turn_default_context() {
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return;
    for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
    }
    g_main_context_release(context);
}

}  // namespace

struct IceReleaseWatch::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
};

IceReleaseWatch::IceReleaseWatch(GstElement* pipeline) : state_(std::make_shared<State>()) {
    ObjectRef<GstElement> webrtc(gst_bin_get_by_name(GST_BIN(pipeline), "webrtc"));
    GObject* ice = nullptr;
    if (webrtc) g_object_get(webrtc.get(), "ice-agent", &ice, nullptr);
    if (!ice) {
        state_->released = true;
        return;
    }
    g_object_weak_ref(
        ice,
        [](gpointer data, GObject*) {
            auto* state = static_cast<std::shared_ptr<State>*>(data);
            {
                std::lock_guard lock((*state)->mutex);
                (*state)->released = true;
            }
            (*state)->changed.notify_all();
            delete state;
        },
        new std::shared_ptr<State>(state_));
    g_object_unref(ice);
}

bool IceReleaseWatch::released() const {
    std::lock_guard lock(state_->mutex);
    return state_->released;
}

bool IceReleaseWatch::wait() {
    const auto deadline = std::chrono::steady_clock::now() + kIceReleaseLimit;
    std::unique_lock lock(state_->mutex);
    while (!state_->released) {
        if (std::chrono::steady_clock::now() >= deadline) {
            rtc_log()->warn("a closed connection's ICE agent is still alive after {} s", kIceReleaseLimit.count());
            return false;
        }
        lock.unlock();
        turn_default_context();
        lock.lock();
        state_->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return state_->released; });
    }
    return true;
}

void configure_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
    bool stun_set = false;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto colon = url.find(':');
            if (colon == std::string::npos) continue;
            std::string scheme = ascii_lower(url.substr(0, colon));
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
    // UDP only; TCP candidates are never offered. No port mappings are asked of the router, so
    // no UPnP discovery or listeners either.
    g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, nullptr);
    // Keep-alives are checks that the viewer must answer, so that the agent fails a connection
    // whose viewer went silent; plain indications would go unanswered for ever unnoticed.
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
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

}  // namespace parlowind::rtc::gst
