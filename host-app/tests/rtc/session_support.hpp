#pragma once
// Helpers of the session tests: reading the session's events, and a viewer that joins a room
// through the real signaling server and answers every offer with a real WebRTC peer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "answerer.hpp"
#include "common/channel.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::testing {

using namespace std::chrono_literals;

// The session's events as the tests look at them: the frequent measurements (telemetry,
// levels) and the capture's own reports are passed over.
class EventLog {
public:
    explicit EventLog(Receiver<SessionEvent> events) : events_(std::move(events)) {}

    // The next event looked at, within a generous time.
    std::optional<SessionEvent> next(std::chrono::seconds limit = 90s);

    // Reads until an event satisfies `want`; the descriptions of the events on the way
    // (the last one included) go to `seen`.
    template <class Want>
    bool until(Want want, std::vector<std::string>* seen = nullptr, std::chrono::seconds limit = 90s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
            auto e = this->next(left + 1s);
            if (!e) return false;
            if (seen) seen->push_back(describe(*e));
            if (want(*e)) return true;
        }
        return false;
    }
    bool until_status(std::string_view text, std::vector<std::string>* seen = nullptr);

    static std::string describe(const SessionEvent& e);

    // Every Bitrate value seen by next() so far.
    std::vector<uint32_t> bitrates() const { return bitrates_; }
    // Audio level events seen by next() so far.
    std::size_t audio_levels() const { return audio_levels_; }

private:
    Receiver<SessionEvent> events_;
    std::vector<uint32_t> bitrates_;
    std::size_t audio_levels_ = 0;
};

bool is_status(const SessionEvent& e, std::string_view text);

// "H264" or "AV1": the video codec an offer proposes ("" when none of them).
std::string offer_codec(const std::string& sdp);
// The payload type an SDP gives `encoding` in its video or audio section, or -1.
int sdp_payload_type(const std::string& sdp, const std::string& encoding);

// What a viewer sends in reply to its `index`-th offer (from 0), given the answer its peer made:
// by default that answer alone; a test may send it changed, other texts with or before it,
// or nothing.
using AnswerReplies = std::function<std::vector<std::string>(const std::string& answer, std::size_t index)>;

// A viewer on its own thread: joins by the room's WebSocket address, answers each offer with
// a fresh answering peer (the host builds a new connection for every offer) and trickles the
// candidates both ways until destroyed, which leaves the room.
class ViewerClient {
public:
    explicit ViewerClient(std::string ws_url, AnswerReplies replies = {});
    ~ViewerClient();
    ViewerClient(const ViewerClient&) = delete;
    ViewerClient& operator=(const ViewerClient&) = delete;

    // The "type" of every message from the host, in order.
    std::vector<std::string> messages() const;
    std::vector<std::string> offers() const;
    std::vector<std::string> answers() const;  // as the viewer's peers made them
    // The peer that answered the latest offer (none before the first one).
    std::shared_ptr<AnsweringPeer> peer() const;
    std::string failure() const;

private:
    boost::asio::awaitable<void> run(std::string ws_url);

    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<std::string> offers_;
    std::vector<std::string> answers_;
    std::shared_ptr<AnsweringPeer> peer_;
    std::string failure_;
    AnswerReplies replies_;
    std::atomic<bool> leave_{false};
    std::atomic<bool> done_{false};
    boost::asio::io_context io_;
    std::thread thread_;
};

}  // namespace parlowind::testing
