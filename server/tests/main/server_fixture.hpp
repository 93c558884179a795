#pragma once
// Starting the real program for the tests of this folder.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/signaling_server.hpp"
#include "parlowind/testing/test_env.hpp"

namespace parlowind::servertest {

using namespace std::chrono_literals;

// Variables that would change the program's behaviour if the test runner happened to have them.
inline std::vector<std::string> server_variables() {
    return {"HOST", "PORT", "PARLOWIND_ROOT", "PARLOWIND_LOG", "TURN_URL", "TURN_SECRET", "TURN_USERNAME",
            "TURN_CREDENTIAL", "TURN_TTL", "PARLOWIND_DOWNLOAD", "PARLOWIND_INSTALLER", "PARLOWIND_ACME_DIR",
            "ALLOWED_ORIGINS", "PARLOWIND_WEB_HOST", "PARLOWIND_STUN_HOST", "PARLOWIND_LAN_PROBE",
            "PARLOWIND_TRUSTED_PROXIES"};
}

// The program with exactly the given server variables, not waiting for anything. `wrapper`
// is a command line put in front of the program (prlimit, say).
inline std::unique_ptr<testing::ChildProcess> spawn_server(std::map<std::string, std::string> env,
                                                           const std::string& cwd = {},
                                                           std::vector<std::string> wrapper = {}) {
    std::vector<std::string> unset;
    for (const auto& v : server_variables()) {
        if (!env.count(v)) unset.push_back(v);
    }
    wrapper.push_back(testing::program_path("parlowind_signaling").string());
    return std::make_unique<testing::ChildProcess>(std::move(wrapper),
                                                   testing::ProcessOptions{std::move(env), std::move(unset), cwd});
}

struct ListeningServer {
    int port = 0;
    std::unique_ptr<testing::ChildProcess> process;
};

// The program on a free port of 127.0.0.1 (HOST and PORT are set here), once it holds the
// listener itself. Other test programs pick free ports at the same time: a port another
// server took first is given up and a new one tried.
// `port_text` writes the port into PORT (a test may spell it unusually).
inline ListeningServer spawn_listening(std::map<std::string, std::string> env, std::vector<std::string> wrapper = {},
                                       const std::function<std::string(int)>& port_text = {}) {
    ListeningServer out;
    env["HOST"] = "127.0.0.1";
    for (int attempt = 0; attempt < 5; ++attempt) {
        out.port = testing::free_tcp_port();
        env["PORT"] = port_text ? port_text(out.port) : std::to_string(out.port);
        out.process = spawn_server(env, {}, wrapper);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (out.process->running() && std::chrono::steady_clock::now() < deadline) {
            if (testing::listens_on(out.process->pid(), out.port)) return out;
            std::this_thread::sleep_for(20ms);
        }
    }
    throw std::runtime_error("parlowind_signaling did not listen: " + out.process->stderr_text());
}

inline std::string fixture_root() { return PARLOWIND_FIXTURE_ROOT; }

// The shared fixture server, with our fixture folder as root unless the test says otherwise.
inline testing::SignalingServer fixture_server(std::map<std::string, std::string> env = {}) {
    env.try_emplace("PARLOWIND_ROOT", fixture_root());
    return testing::SignalingServer(std::move(env));
}

}  // namespace parlowind::servertest
