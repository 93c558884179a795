#pragma once
// The viewer's side of a connection for tests: a second WebRTC peer (GStreamer webrtcbin on
// loopback) that answers the host's offer, trickles candidates both ways through the test,
// receives the media (H.264 depayloaded and decoded, Opus decoded, AV1 reassembled from its
// RTP payloads) and talks on the "control" data channel. It can drop incoming RTP packets in
// user space to make the host see loss. No GStreamer type leaks into this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/result.hpp"
#include "rtc/viewer_peer.hpp"

namespace parlowind::testing {

// The OBUs of one temporal unit rebuilt from its RTP payloads (in sequence order): every OBU
// with its size field, as an encoder writes it. An error for payloads that break the format.
Result<std::vector<uint8_t>> reassemble_av1(const std::vector<std::vector<uint8_t>>& payloads);

// Aggregation-header fields of one payload.
struct Av1AggregationHeader {
    bool z = false, y = false, n = false;
    int w = 0;
};
Av1AggregationHeader av1_aggregation_header(uint8_t byte);

class AnsweringPeer {
public:
    // `decode`: run the received video and audio through decoders (off for benchmarks that
    // measure the sender).
    explicit AnsweringPeer(bool decode = true);
    ~AnsweringPeer();
    AnsweringPeer(const AnsweringPeer&) = delete;
    AnsweringPeer& operator=(const AnsweringPeer&) = delete;

    // Applies the host's offer and returns the answer's SDP text.
    Result<std::string> answer(const std::string& offer_sdp);
    // A candidate of the host (as relayed by signaling).
    void add_candidate(const rtc::IceCandidateInit& candidate);
    // The candidates this side found since the last call.
    std::vector<rtc::IceCandidateInit> take_candidates();

    // Fraction of incoming RTP packets (0..1) to drop before the engine sees them; RTCP and
    // DTLS always pass.
    void set_rtp_drop_fraction(double fraction);
    uint64_t dropped_rtp_packets() const;

    bool connected() const;
    // Gone without a word, as when the viewer's network or browser dies: the engine stops
    // and its sockets close, and nothing at all is sent to the host.
    void vanish();

    // Media received so far.
    std::vector<std::vector<uint8_t>> h264_access_units() const;  // Annex B, one per access unit
    size_t decoded_video_frames() const;
    size_t opus_packets() const;
    size_t decoded_audio_samples() const;  // per channel
    std::vector<std::vector<uint8_t>> av1_temporal_units() const;
    std::vector<std::string> media_errors() const;  // AV1 payloads that broke the format
    // RTP header-extension ids seen on video packets (one-byte form).
    std::vector<int> video_extension_ids() const;
    // RTP payload types received for one encoding name ("H264", "OPUS", "AV1").
    std::set<int> rtp_payload_types(const std::string& encoding) const;

    // The host's "control" channel.
    bool channel_open() const;
    std::optional<std::string> channel_label() const;
    Result<void> send_text(const std::string& text);
    std::vector<std::string> received_texts() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// An Asio runtime on its own thread, as the host has one; run() waits for a task's result.
class AsioThread {
public:
    AsioThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~AsioThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // Results need not be default-constructible on the way through the future.
        auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        return std::move(*boost::asio::co_spawn(io_, wrapped(std::move(task)), boost::asio::use_future).get());
    }
    void run(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Polls `done` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace parlowind::testing
