// parlowind_signaling: rooms, client configuration, the signaling relay and the web pages.

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "main/run_server.hpp"

int main() {
    using namespace parlowind::main;
    using boost::asio::io_context;
    // The runtime: one event loop per worker thread, connections spread over them. A loop
    // shared by every thread made them queue on its one lock.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<io_context>> loops;
    std::vector<boost::asio::executor_work_guard<io_context::executor_type>> keep;
    std::vector<boost::asio::any_io_executor> workers;
    try {
        for (unsigned i = 0; i < threads; ++i) {
            loops.push_back(std::make_unique<io_context>(1));
            // A loop opens its descriptors (epoll, timer, wake-up) on first use: open them now,
            // so that running out of descriptors later never fails a loop's first connection.
            boost::asio::steady_timer opens_reactor(*loops.back());
            keep.push_back(boost::asio::make_work_guard(*loops.back()));
            workers.push_back(loops.back()->get_executor());
        }
    } catch (const std::exception& e) {
        fatal_stop("Failed building the Runtime", e.what());
    }
    // run_server turns every error of its own into a fatal stop.
    boost::asio::co_spawn(*loops[0], run_server(workers), boost::asio::detached);
    std::vector<std::thread> runners;
    try {
        for (unsigned i = 1; i < threads; ++i) runners.emplace_back([loop = loops[i].get()] { loop->run(); });
    } catch (const std::exception& e) {
        fatal_stop("Failed building the Runtime", e.what());
    }
    loops[0]->run();
    for (auto& r : runners) r.join();
    return 0;
}
