#pragma once
// The real parlowind_signaling on a free loopback port, for tests that speak to it.

#include <map>
#include <memory>
#include <string>

#include "parlowind/testing/child_process.hpp"

namespace parlowind::testing {

class SignalingServer {
public:
    // Starts the program with HOST=127.0.0.1, a free PORT and the given extra environment
    // (PARLOWIND_ROOT defaults to the source checkout). Waits until the port answers.
    explicit SignalingServer(std::map<std::string, std::string> env = {});

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:{port}"
    ChildProcess& process() { return *process_; }

private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace parlowind::testing
