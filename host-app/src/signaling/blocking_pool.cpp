#include "signaling/blocking_pool.hpp"

#include <curl/curl.h>

namespace parlowind::signaling {

boost::asio::thread_pool& blocking_pool() {
    // libcurl (and with it OpenSSL) is set up before the pool exists, so that at exit the
    // pool's threads end, with their per-thread TLS state, before OpenSSL cleans up.
    static const CURLcode curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)curl_ready;
    static boost::asio::thread_pool pool(2);
    return pool;
}

}  // namespace parlowind::signaling
