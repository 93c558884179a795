#include "common/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace parlowind {

std::string os_thread_name(std::string_view name) {
    // Cut, not abbreviated: the name still begins "parlowind-" where the OS shows it.
    constexpr std::size_t kMax = 15;
    return std::string(name.substr(0, kMax));
}

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace parlowind
