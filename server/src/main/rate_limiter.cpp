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
    if (table_.size() > kPruneThreshold) {
        for (auto it = table_.begin(); it != table_.end();) {
            auto& q = it->second;
            while (!q.empty() && expired(q.front())) q.pop_front();
            it = q.empty() ? table_.erase(it) : std::next(it);
        }
    }
    return true;
}

std::size_t RateLimiter::address_count() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

}  // namespace parlowind::main
