#pragma once
// Threads for work that blocks (a libcurl exchange), so that the runtime's workers never wait.

#include <boost/asio/thread_pool.hpp>

namespace parlowind::signaling {

boost::asio::thread_pool& blocking_pool();

}  // namespace parlowind::signaling
