#include "signaling/blocking_pool.hpp"

namespace parlowind::signaling {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

}  // namespace parlowind::signaling
