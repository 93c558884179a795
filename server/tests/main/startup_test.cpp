// Start-up from the environment: listen address, log lines, the fatal stops.

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "server_fixture.hpp"

using namespace parlowind::servertest;
using parlowind::testing::free_tcp_port;

namespace {

constexpr const char* kNoRoute = "255.255.255.255";  // connecting to it fails: no LAN address

}  // namespace

TEST(Startup, PortWithPlusSignListensThereAndLogsFirst) {
    auto server = spawn_listening({{"PARLOWIND_ROOT", fixture_root()}, {"PARLOWIND_LAN_PROBE", "127.0.0.1"}}, {},
                                  [](int port) { return "+" + std::to_string(port); });
    const int port = server.port;
    auto& p = server.process;
    auto line = p->wait_for_line("Parlowind signaling listening on http://127.0.0.1:" + std::to_string(port), 10s);
    ASSERT_TRUE(line) << p->stderr_text();
    EXPECT_NE(line->find("parlowind_signaling"), std::string::npos) << *line;
    ASSERT_TRUE(p->wait_for_line("LAN: http://127.0.0.1:" + std::to_string(port), 10s)) << p->stdout_text();
    EXPECT_EQ(fetch(port, http::verb::get, "/api/config").result_int(), 200);
}

TEST(Startup, UnreadablePortFallsBackTo8095) {
    for (std::string value : {"65536", "-1", "8095 ", "", "80x", "+-1"}) {
        auto p = spawn_server({{"HOST", "127.0.0.1"}, {"PORT", value}, {"PARLOWIND_ROOT", fixture_root()},
                               {"PARLOWIND_LAN_PROBE", kNoRoute}});
        EXPECT_TRUE(p->wait_for_line("Parlowind signaling listening on http://127.0.0.1:8095", 10s))
            << "PORT=\"" << value << "\": " << p->stdout_text() << p->stderr_text();
    }
}

TEST(Startup, PortZeroLogsPortZeroInBothLines) {
    auto p = spawn_server({{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"PARLOWIND_ROOT", fixture_root()},
                           {"PARLOWIND_LAN_PROBE", "127.0.0.1"}});
    EXPECT_TRUE(p->wait_for_line("Parlowind signaling listening on http://127.0.0.1:0", 10s)) << p->stderr_text();
    EXPECT_TRUE(p->wait_for_line("LAN: http://127.0.0.1:0", 10s)) << p->stdout_text();
    EXPECT_TRUE(p->running());
}

TEST(Startup, WithoutRouteOnlyTheListeningLine) {
    auto server = spawn_listening({{"PARLOWIND_ROOT", fixture_root()}, {"PARLOWIND_LAN_PROBE", kNoRoute}});
    auto& p = server.process;
    ASSERT_TRUE(p->wait_for_line("listening on", 10s));
    EXPECT_EQ(p->stdout_text().find("LAN:"), std::string::npos) << p->stdout_text();
}

TEST(Startup, HostMustBeAnAddressLiteral) {
    for (std::string host : {"localhost", "::1", "127.0.0.1 ", "", "127.1", "[localhost]"}) {
        auto p = spawn_server({{"HOST", host}, {"PORT", std::to_string(free_tcp_port())}, {"PARLOWIND_ROOT", fixture_root()}});
        auto code = p->wait_exit(10s);
        ASSERT_TRUE(code) << host;
        EXPECT_EQ(*code, 1) << host;
        EXPECT_TRUE(p->stderr_text().starts_with("invalid HOST/PORT: ")) << host << ": " << p->stderr_text();
        EXPECT_EQ(p->stdout_text().find("listening"), std::string::npos) << host;
    }
}

TEST(Startup, BracketedIpv6IsAccepted) {
    int port = free_tcp_port();
    auto p = spawn_server({{"HOST", "[::1]"}, {"PORT", std::to_string(port)}, {"PARLOWIND_ROOT", fixture_root()},
                           {"PARLOWIND_LAN_PROBE", kNoRoute}});
    // A machine without IPv6 may still refuse the bind; the address itself was read.
    EXPECT_TRUE(p->wait_for_line("Parlowind signaling listening on http://[::1]:" + std::to_string(port), 10s))
        << p->stderr_text();
    EXPECT_EQ(p->stderr_text().find("invalid HOST/PORT"), std::string::npos);
}

TEST(Startup, TakenPortStopsAfterTheListeningLine) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    int port = taken.local_endpoint().port();
    auto p = spawn_server({{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"PARLOWIND_ROOT", fixture_root()},
                           {"PARLOWIND_LAN_PROBE", kNoRoute}});
    // The port answers, but not from our server: the fixtures tell the two apart.
    EXPECT_TRUE(parlowind::testing::listens_on(::getpid(), port));
    EXPECT_FALSE(parlowind::testing::listens_on(p->pid(), port));
    auto code = p->wait_exit(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(p->stdout_text().find("Parlowind signaling listening on http://127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_TRUE(p->stderr_text().starts_with("failed to bind signaling port: ")) << p->stderr_text();
}

TEST(Startup, LogFilterComesFromTheEnvironment) {
    {
        auto server = spawn_listening({{"PARLOWIND_ROOT", fixture_root()}, {"PARLOWIND_LOG", "warn"}});
        const int port = server.port;
        auto& p = server.process;
        ASSERT_EQ(create_room(port, "{}").result_int(), 200);
        EXPECT_EQ(p->stdout_text().find("listening"), std::string::npos) << p->stdout_text();
        EXPECT_EQ(p->stdout_text().find("room created"), std::string::npos) << p->stdout_text();
    }
    {
        // An unreadable filter leaves the default: our own lines at info.
        auto server = spawn_listening({{"PARLOWIND_ROOT", fixture_root()}, {"PARLOWIND_LOG", "loud"}});
        const int port = server.port;
        auto& p = server.process;
        ASSERT_TRUE(p->wait_for_line("listening on", 10s));
        auto res = create_room(port, R"({"pin":"0042"})");
        ASSERT_EQ(res.result_int(), 200);
        auto id = nlohmann::json::parse(res.body()).at("room_id").get<std::string>();
        auto line = p->wait_for_line("room created", 10s);
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("room=" + id), std::string::npos) << *line;
        EXPECT_NE(line->find("has_pin=true"), std::string::npos) << *line;
    }
}

TEST(Startup, RootVariableNamingAFileIsIgnored) {
    // The search goes on to the repository the program was built from.
    auto file = fixture_root() + "/THIRD_PARTY_NOTICES.md";
    auto server = spawn_listening({{"PARLOWIND_ROOT", file}});
    auto res = fetch(server.port, http::verb::get, "/");
    auto page = parlowind::testing::source_root() / "web-viewer" / "index.html";
    if (std::filesystem::exists(page)) {
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), read_file(page.string()));
    } else {
        EXPECT_EQ(res.result_int(), 500);
        EXPECT_TRUE(res.body().starts_with("Cannot read " + page.string() + ": ")) << res.body();
    }
}

TEST(Startup, AcceptLoopSurvivesRunningOutOfDescriptors) {
    // ASan and the worker threads need some descriptors of their own; 64 leaves little room.
    // Other test programs take free ports at the same time: our own server must hold the listening
    // socket, or another program's server might be the one answering; a lost port is tried anew.
    auto server = spawn_listening({{"PARLOWIND_ROOT", fixture_root()}, {"PARLOWIND_LAN_PROBE", kNoRoute}},
                                  {"/usr/bin/prlimit", "--nofile=64:64"});
    const int port = server.port;
    auto& p = *server.process;
    // Walk the ordinary paths once first (answers, clients that leave without a word): the
    // sanitizers' own first check of a type opens a pipe, which would fail once the flood has
    // taken every descriptor and be reported as an error of ours.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fetch(port, http::verb::get, "/api/config").result_int(), 200);
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket silent(io);
        silent.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        silent.close();
    }
    std::this_thread::sleep_for(300ms);
    {
        boost::asio::io_context io;
        std::vector<boost::asio::ip::tcp::socket> flood;
        for (int i = 0; i < 120; ++i) {
            flood.emplace_back(io);
            boost::system::error_code ec;
            flood.back().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        }
        std::this_thread::sleep_for(500ms);
    }
    // The flood is gone: the listener must still be there and answering.
    for (int i = 0; i < 50; ++i) {
        try {
            if (fetch(port, http::verb::get, "/api/config").result_int() == 200) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(p.running()) << p.stderr_text() << p.stdout_text();
    EXPECT_EQ(fetch(port, http::verb::get, "/api/config").result_int(), 200);
    // The flood did reach the limit.
    EXPECT_NE(p.stdout_text().find("accept failed"), std::string::npos) << p.stdout_text();
    EXPECT_EQ(p.stderr_text().find("server crashed"), std::string::npos) << p.stderr_text();
}
