#pragma once
// A real parlowind_signaling per test, plus the steps most scenarios share.

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "parlowind/testing/signaling_server.hpp"
#include "ws_client.hpp"

namespace parlowind::signaling::test {

inline constexpr const char* kJoinedViewer = R"({"role":"viewer","type":"joined"})";
inline constexpr const char* kViewerReady = R"({"type":"viewer_ready"})";

class ServerTest : public ::testing::Test {
protected:
    // Extra environment of the server; override before the first use of server().
    virtual std::map<std::string, std::string> server_env() { return {}; }

    parlowind::testing::SignalingServer& server() {
        if (!server_) server_ = std::make_unique<parlowind::testing::SignalingServer>(server_env());
        return *server_;
    }
    int port() { return server().port(); }

    std::string joined_host(const CreatedRoom& room) {
        return R"({"role":"host","room_id":")" + room.room_id + R"(","type":"joined"})";
    }

    // A host connected to `room`, its "joined" already read.
    std::unique_ptr<WsClient> connect_host(const CreatedRoom& room) {
        auto host = std::make_unique<WsClient>(port(), host_target(room));
        EXPECT_TRUE(host->connected()) << host->refusal().result_int() << " " << host->refusal().body();
        EXPECT_EQ(host->recv_text(), joined_host(room));
        return host;
    }

    // An admitted viewer; when a host is given, its "viewer_ready" is read too.
    std::unique_ptr<WsClient> connect_viewer(const CreatedRoom& room, WsClient* host,
                                             const std::string& join = R"({"type":"viewer_join"})") {
        auto viewer = std::make_unique<WsClient>(port(), viewer_target(room));
        EXPECT_TRUE(viewer->connected()) << viewer->refusal().result_int() << " " << viewer->refusal().body();
        viewer->send(join);
        EXPECT_EQ(viewer->recv_text(), kJoinedViewer);
        if (host) {
            EXPECT_EQ(host->recv_text(), kViewerReady);
        }
        return viewer;
    }

private:
    std::unique_ptr<parlowind::testing::SignalingServer> server_;
};

// A server whose memory the test measures.
class MemoryTest : public ServerTest {
protected:
    std::map<std::string, std::string> server_env() override {
        // A sanitized server keeps freed memory in quarantine, which would hide what it holds.
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
    }

    // The server's resident memory.
    long rss_kib() {
        std::ifstream status("/proc/" + std::to_string(server().process().pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

}  // namespace parlowind::signaling::test
