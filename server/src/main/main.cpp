// parlowind_signaling: rooms, client configuration, the signaling relay and the web pages.

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "main/run_server.hpp"

int main() {
    using namespace parlowind::main;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<boost::asio::io_context> io;
    try {
        io = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
    } catch (const std::exception& e) {
        fatal_stop("Failed building the Runtime", e.what());
    }
    // run_server turns every error of its own into a fatal stop.
    boost::asio::co_spawn(*io, run_server(), boost::asio::detached);
    std::vector<std::thread> workers;
    try {
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
    } catch (const std::exception& e) {
        fatal_stop("Failed building the Runtime", e.what());
    }
    io->run();
    for (auto& w : workers) w.join();
    return 0;
}
