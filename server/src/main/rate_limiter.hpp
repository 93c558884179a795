#pragma once
// The room-creation limiter: per client address, the instants of its admitted requests
// within the last minute. The caller passes the instant in, so tests can move time.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace parlowind::main {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::size_t kMaxRequests = 10;
    static constexpr std::size_t kPruneThreshold = 2048;

    // Records the request and returns true when it is admitted; a refused request is not
    // recorded.
    bool admit(const boost::asio::ip::address& client, Clock::time_point now);

    std::size_t address_count() const;
    // How many times the whole table has been swept (its cost is amortised over admissions).
    std::size_t prune_passes() const;

private:
    struct AddressHash {
        std::size_t operator()(const boost::asio::ip::address& a) const;
    };
    mutable std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, std::deque<Clock::time_point>, AddressHash> table_;
    std::size_t size_after_prune_ = 0;
    Clock::time_point last_prune_{};
    std::size_t prune_passes_ = 0;
};

}  // namespace parlowind::main
