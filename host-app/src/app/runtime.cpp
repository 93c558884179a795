#include "app/runtime.hpp"

#include <fmt/format.h>

#include "common/thread_name.hpp"

namespace parlowind::app {

Runtime::Runtime(unsigned threads) : io_(new boost::asio::io_context(static_cast<int>(threads))) {
    work_.emplace(io_->get_executor());
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] {
                set_current_thread_name(fmt::format("parlowind-rt-{}", i));
                io_->run();
            });
        }
    } catch (...) {
        work_.reset();
        io_->stop();
        for (auto& t : threads_) t.join();
        delete io_;
        throw;
    }
}

boost::asio::any_io_executor Runtime::executor() { return io_->get_executor(); }

bool Runtime::shutdown(std::chrono::milliseconds grace) {
    if (threads_.empty()) return !leak_;
    work_.reset();  // run() returns once no task is left
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!io_->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool clean = io_->stopped();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    leak_ = !clean;
    return clean;
}

Runtime::~Runtime() {
    shutdown(std::chrono::milliseconds(0));
    if (!leak_) delete io_;
}

}  // namespace parlowind::app
