#pragma once
// Small helpers of the signaling tests: running one coroutine to its end, a TLS server
// whose certificate nobody trusts, and environment variables set for one test.

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/test_env.hpp"

namespace parlowind::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

// openssl s_server with a fresh self-signed certificate for 127.0.0.1.
class UntrustedTlsServer {
public:
    UntrustedTlsServer() {
        using namespace std::chrono_literals;
        auto cert = (dir_.path() / "cert.pem").string();
        auto key = (dir_.path() / "key.pem").string();
        ChildProcess gen({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1"});
        if (gen.wait_exit(30s) != 0) throw std::runtime_error("openssl req failed: " + gen.stderr_text());
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
                "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key,
                "-naccept", "100", "-www"});
            if (server_->wait_for_line("ACCEPT", 10s) && wait_for_port(port_, 5s)) return;
        }
        throw std::runtime_error("openssl s_server did not start");
    }
    int port() const { return port_; }
    // The certificate, to be trusted on purpose.
    std::string cert_path() const { return (dir_.path() / "cert.pem").string(); }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

// Sets (or, with none, removes) a variable for the scope; restores it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace parlowind::testing
