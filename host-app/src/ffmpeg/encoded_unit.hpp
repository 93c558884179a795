#pragma once
// What the reader thread hands to the encoder thread, and the queue of capture instants
// the two share.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/channel.hpp"
#include "media/media_types.hpp"

namespace parlowind::ffmpeg {

using media::Clock;
using media::Instant;

struct EncodedUnit {
    std::vector<uint8_t> data;
    Instant captured_at{};
    float encode_ms = 0;
};

// Capture instants of frames written and not yet matched with a picture (at most 12),
// plus how many pictures the reader has handed on (tells an early death from a kill).
struct PendingInstants {
    static constexpr std::size_t kMax = 12;

    void push(Instant t) {
        std::lock_guard lock(mutex);
        instants.push_back(t);
        if (instants.size() > kMax) instants.pop_front();
    }
    // The oldest instant, or now when none is pending.
    Instant pop_or_now() {
        std::lock_guard lock(mutex);
        if (instants.empty()) return Clock::now();
        Instant t = instants.front();
        instants.pop_front();
        return t;
    }

    std::mutex mutex;
    std::deque<Instant> instants;
    std::atomic<uint64_t> delivered{0};
};
using PendingPtr = std::shared_ptr<PendingInstants>;

using UnitSender = Sender<EncodedUnit>;

}  // namespace parlowind::ffmpeg
