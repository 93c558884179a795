#include "main/rate_limiter.hpp"

#include <functional>
#include <string_view>

namespace parlowind::main {

std::size_t RateLimiter::AddressHash::operator()(const boost::asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<unsigned>{}(a.to_v4().to_uint()) ^ 0x4;
    auto bytes = a.to_v6().to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool RateLimiter::admit(const boost::asio::ip::address& client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto expired = [now](Clock::time_point t) { return now - t > kWindow; };
    auto& queue = table_[client];
    while (!queue.empty() && expired(queue.front())) queue.pop_front();
    if (queue.size() >= kMaxRequests) return false;
    queue.push_back(now);
    // Sweeping the whole table on every admission past the threshold would cost its full size
    // each time. Sweep when it has doubled since the last sweep or a window has passed since
    // then: every address still expires, and the cost per admission stays constant.
    if (table_.size() > kPruneThreshold &&
        (table_.size() > 2 * size_after_prune_ || now - last_prune_ > kWindow)) {
        ++prune_passes_;
        last_prune_ = now;
        for (auto it = table_.begin(); it != table_.end();) {
            auto& q = it->second;
            while (!q.empty() && expired(q.front())) q.pop_front();
            it = q.empty() ? table_.erase(it) : std::next(it);
        }
        size_after_prune_ = table_.size();
    }
    return true;
}

std::size_t RateLimiter::prune_passes() const {
    std::lock_guard lock(mutex_);
    return prune_passes_;
}

std::size_t RateLimiter::address_count() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

}  // namespace parlowind::main
