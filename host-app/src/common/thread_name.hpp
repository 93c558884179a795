#pragma once

#include <string>
#include <string_view>

namespace parlowind {

// Names the calling thread. Linux keeps at most 15 bytes of a thread's name, so longer
// names reach the OS cut to that length ("parlowind-capture" shows as "parlowind-captu").
void set_current_thread_name(std::string_view name);

// The name the OS is given for `name`.
std::string os_thread_name(std::string_view name);

}  // namespace parlowind
