#include "common/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace parlowind {

std::string os_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    std::string s(name);
    if (s.size() > kMax && s.rfind("parlowind-", 0) == 0) s = "pw-" + s.substr(10);
    if (s.size() > kMax) s.resize(kMax);
    return s;
}

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace parlowind
