#include "parlowind/testing/signaling_server.hpp"

#include <stdexcept>

#include "parlowind/testing/test_env.hpp"

namespace parlowind::testing {

SignalingServer::SignalingServer(std::map<std::string, std::string> env) {
    env.try_emplace("PARLOWIND_ROOT", source_root().string());
    env["HOST"] = "127.0.0.1";
    // The port is picked here and handed over; another run may grab it in between,
    // so a failed start is tried again with a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_tcp_port();
        env["PORT"] = std::to_string(port_);
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program_path("parlowind_signaling").string()},
                                                  ProcessOptions{env, {}, {}});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Another test's server may hold the port we picked: only our own listener counts.
            if (wait_for_listener(process_->pid(), port_, std::chrono::milliseconds(50))) return;
            if (!process_->running()) break;
        }
    }
    throw std::runtime_error("parlowind_signaling did not start: " + process_->stderr_text() + process_->stdout_text());
}

std::string SignalingServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace parlowind::testing
