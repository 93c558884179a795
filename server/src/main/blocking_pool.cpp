#include "main/blocking_pool.hpp"

#include <algorithm>
#include <thread>

namespace parlowind::main {

boost::asio::thread_pool& blocking_pool() {
    // Sized for many slow disks' worth of reads, not for CPU work.
    static boost::asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace parlowind::main
