#pragma once
// Starting the real program for the tests of this folder.

#include <chrono>
#include <map>
#include <memory>
#include <string>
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

// The program with exactly the given server variables, not waiting for anything.
inline std::unique_ptr<testing::ChildProcess> spawn_server(std::map<std::string, std::string> env,
                                                           const std::string& cwd = {}) {
    std::vector<std::string> unset;
    for (const auto& v : server_variables()) {
        if (!env.count(v)) unset.push_back(v);
    }
    return std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::program_path("parlowind_signaling").string()},
        testing::ProcessOptions{std::move(env), std::move(unset), cwd});
}

inline std::string fixture_root() { return PARLOWIND_FIXTURE_ROOT; }

// The shared fixture server, with our fixture folder as root unless the test says otherwise.
inline testing::SignalingServer fixture_server(std::map<std::string, std::string> env = {}) {
    env.try_emplace("PARLOWIND_ROOT", fixture_root());
    return testing::SignalingServer(std::move(env));
}

}  // namespace parlowind::servertest
