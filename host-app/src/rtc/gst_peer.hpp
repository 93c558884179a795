#pragma once
// The connection to one viewer over webrtcbin: descriptions, candidates, statistics, close;
// and what the engine's callbacks share with it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ascii_text.hpp"
#include "rtc/gst_data_channel.hpp"
#include "rtc/gst_media.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/viewer_peer.hpp"
#include "rtc/viewer_watch.hpp"

namespace parlowind::rtc::gst {

// ---- Shared state reached from the engine's callbacks ------------------------------------

struct PeerShared {
    PeerHandler handler;
    std::mutex mutex;
    std::string local_sdp;
    std::string remote_sdp;
    std::shared_ptr<ViewerWatch> watch;  // the state the session sees
    PeerVerification verification;  // under `mutex`

    // The mid of the local description's media line `mline`.
    std::optional<std::string> mid_of(unsigned mline);
};

// Connected to webrtcbin's "on-ice-candidate" and "notify::connection-state" with a
// std::shared_ptr<PeerShared> as data.
void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data);
void on_state_cb(GstElement* webrtc, GParamSpec*, gpointer data);

// The codec parameters of one media line of the applied answer.
class GstRtpSender final : public RtpSender {
public:
    GstRtpSender(std::shared_ptr<PeerShared> shared, unsigned mline, std::string encoding)
        : shared_(std::move(shared)), mline_(mline), encoding_(ascii_lower(encoding)) {}

    Result<RtpSendParameters> parameters() const override;

private:
    std::shared_ptr<PeerShared> shared_;
    unsigned mline_;
    std::string encoding_;
};

// ---- The connection -------------------------------------------------------------------------

class GstPeer final : public PeerConnection {
public:
    GstPeer(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<PeerShared> shared)
        : pipeline_(pipeline), webrtc_(webrtc), shared_(std::move(shared)) {}

    ~GstPeer() override;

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

    asio::awaitable<Result<void>> set_description(bool local, SessionDescription description);

    asio::awaitable<Result<void>> set_remote_description(SessionDescription description) override {
        co_return co_await set_description(false, std::move(description));
    }

    asio::awaitable<Result<void>> add_ice_candidate(IceCandidateInit candidate) override;

    asio::awaitable<StatsReport> get_stats() override;

    asio::awaitable<void> close() override;

    PeerConnectionState connection_state() const override { return shared_->watch->state(); }
    PeerVerification verification() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->verification;
    }

    void add_track(std::shared_ptr<GstSampleTrack> track) { tracks_.push_back(std::move(track)); }
    void set_control(std::shared_ptr<GstDataChannel> control) { control_ = std::move(control); }
    GstElement* webrtc() const { return webrtc_; }

private:
    std::optional<unsigned> mline_of(const std::string& mid);
    // Whether a viewer's candidate goes to the engine (see screen_candidate); says why not.
    bool screen(const std::string& candidate);

    // Tracks that write their own RTP carry the negotiated mid in every packet.
    void update_mids();

    GstElement* pipeline_;  // owned; null once closed
    GstElement* webrtc_;    // inside the pipeline
    std::shared_ptr<PeerShared> shared_;
    std::vector<std::shared_ptr<GstSampleTrack>> tracks_;
    std::shared_ptr<GstDataChannel> control_;
    std::size_t candidates_seen_ = 0;  // from the viewer, taken or not
};

}  // namespace parlowind::rtc::gst
