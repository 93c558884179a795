/*
 * Tests the host's WebSocket to the signaling server at two levels. The fixture starts a real
 * server and creates a room, so its tests can follow the conversation between a host and a viewer,
 * refusals and the loss of the server. The tests without the fixture use a scripted HTTP
 * responder, a TLS server with a self-signed certificate or a raw peer thread, where the handshake
 * and the frames can be seen byte by byte. The client side of each test runs as a coroutine that
 * returns strings or a duration, and the assertions are made on that value afterwards. Reader
 * tests receive through a channel, since `start_reader` takes over the reading from direct `read`
 * calls.
 */
#include "signaling/signaling_socket.hpp"

#include <csignal>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "parlowind/testing/signaling_server.hpp"
#include "signaling/room_request.hpp"
#include "test_support.hpp"
#include "tiny_http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace parlowind::signaling {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using testing::TinyHttp;
namespace asio = boost::asio;

// Flattens a read into one string, so that a whole conversation can be compared as a list. Binary
// content is left out, and only texts and errors carry their data.
std::string describe(const SignalRead& r) {
    switch (r.kind) {
        case SignalRead::Kind::Text: return "text " + r.data;
        case SignalRead::Kind::Binary: return "binary";
        case SignalRead::Kind::End: return "end";
        case SignalRead::Kind::Error: return "error " + r.data;
    }
    // Reached only by a value outside the enumeration; without it the function would run off its
    // end.
    return "?";
}

class SignalingSocketTest : public ::testing::Test {
protected:
    // Fixture members are already constructed here, so the server is up. A fatal failure in this
    // step keeps the test body from running with empty credentials.
    void SetUp() override {
        auto room = run_sync(request_room(server.base_url(), std::nullopt));
        ASSERT_TRUE(room.ok()) << room.error();
        credentials = *room;
    }
    // A viewer needs only the room id in its URL; the token belongs to the host.
    std::string viewer_url() const {
        return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/" + credentials.room_id + "?role=viewer";
    }

    // Each test gets a server of its own, which lets one of them kill it without affecting the
    // others.
    testing::SignalingServer server;
    RoomCredentials credentials;
};

TEST_F(SignalingSocketTest, HostIsToldItJoined) {
    // The lambda is called at once and its closure is a temporary. It lives until the end of this
    // full expression, and `run_sync` blocks until the coroutine is done, so the captured
    // references stay valid across every suspension.
    auto outcome = run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto socket = co_await connect_signaling(server.base_url() + "//", credentials.room_id, credentials.host_token);
        // GoogleTest's ASSERT macros contain a plain `return`, which a coroutine may not use, so
        // failures leave as strings and are judged outside.
        if (!socket.ok()) co_return std::vector<std::string>{"connect " + socket.error()};
        seen.push_back(describe(co_await socket->read()));
        auto closed = co_await socket->close();
        seen.push_back(closed.ok() ? "closed" : "close failed " + closed.error());
        co_return seen;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{
                           R"(text {"role":"host","room_id":")" + credentials.room_id + R"(","type":"joined"})", "closed"}));
}

TEST_F(SignalingSocketTest, MessagesGoOutCompactWithSortedKeys) {
    auto message = nlohmann::json::parse(R"({"type":"sdp_offer","sdp":"v=0\r\nо","b":{"z":1,"a":[{"y":1,"x":2.5}]}})");
    // Keys are sorted at every depth: `b`, `sdp`, `type` outside and `x` before `y` inside. Array
    // order and the number 2.5 are kept, and the line break inside the SDP stays escaped.
    const std::string expected = "{\"b\":{\"a\":[{\"x\":2.5,\"y\":1}],\"z\":1},\"sdp\":\"v=0\\r\\nо\",\"type\":\"sdp_offer\"}";
    EXPECT_EQ(signal_text(message), expected);

    auto outcome = run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto host = co_await connect_signaling(server.base_url(), credentials.room_id, credentials.host_token);
        auto viewer = co_await connect_url(viewer_url());
        if (!host.ok() || !viewer.ok()) co_return std::vector<std::string>{"connect failed"};
        // The host's own "joined" has to be taken off the stream first, otherwise the later reads
        // would be off by one message.
        seen.push_back("host " + describe(co_await host->read()));
        (void)co_await viewer->write_text(R"({"type":"viewer_join"})");
        // The viewer is greeted only in answer to its `viewer_join`, and the same message makes
        // the server tell the host `viewer_ready`.
        seen.push_back("viewer " + describe(co_await viewer->read()));
        seen.push_back("host " + describe(co_await host->read()));
        auto sent = co_await send_signal(*host, message);
        seen.push_back(sent.ok() ? "sent" : "send failed " + sent.error());
        seen.push_back("viewer " + describe(co_await viewer->read()));
        // And the other way: the viewer's text arrives unchanged.
        (void)co_await viewer->write_text(R"({"type":"sdp_answer", "sdp":"x"})");
        // The blank after the comma is deliberate input: it would be lost if the text were parsed
        // and written out again on the way.
        seen.push_back("host " + describe(co_await host->read()));
        co_return seen;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{
                           "host text {\"role\":\"host\",\"room_id\":\"" + credentials.room_id + "\",\"type\":\"joined\"}",
                           R"(viewer text {"role":"viewer","type":"joined"})",
                           R"(host text {"type":"viewer_ready"})",
                           "sent",
                           "viewer text " + expected,
                           R"(host text {"type":"sdp_answer", "sdp":"x"})",
                       }));
}

TEST_F(SignalingSocketTest, RefusedUpgradesAreReported) {
    struct Case {
        std::string room, token, status;
    };
    // Each case spoils one part and keeps the other valid, so the status shows which check refused
    // it: the token gives 403, the room 404.
    const Case cases[] = {
        {credentials.room_id, "wrong", "403 Forbidden"},
        {"NoSuchRoom", credentials.host_token, "404 Not Found"},
    };
    for (const auto& c : cases) {
        auto r = run_sync(connect_signaling(server.base_url(), c.room, c.token));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("WebSocket не подключился: ")) << r.error();
        EXPECT_NE(r.error().find(c.status), std::string::npos) << r.error();
    }
    // A second host while the first holds the slot.
    auto outcome = run_sync([&]() -> asio::awaitable<std::string> {
        // `first` lives in the coroutine's frame until the end, which keeps the host slot occupied
        // during the second attempt.
        auto first = co_await connect_signaling(server.base_url(), credentials.room_id, credentials.host_token);
        if (!first.ok()) co_return "first failed";
        (void)co_await first->read();  // "joined": the host slot is taken now
        auto second = co_await connect_signaling(server.base_url(), credentials.room_id, credentials.host_token);
        co_return second.ok() ? std::string("second connected") : second.error();
    }());
    EXPECT_TRUE(outcome.starts_with("WebSocket не подключился: ")) << outcome;
    EXPECT_NE(outcome.find("409 Conflict"), std::string::npos) << outcome;
}

TEST_F(SignalingSocketTest, LossOfTheServerEndsTheStream) {
    auto outcome = run_sync([&]() -> asio::awaitable<std::string> {
        auto host = co_await connect_signaling(server.base_url(), credentials.room_id, credentials.host_token);
        if (!host.ok()) co_return "connect failed";
        (void)co_await host->read();
        // A killed process sends no WebSocket close frame; the host just sees its TCP connection
        // go away.
        server.process().signal(SIGKILL);
        auto r = co_await host->read();
        // The loss may surface as an end or as an error, and both are accepted. Anything else is
        // returned without the "lost" prefix and fails the check below.
        if (r.kind != SignalRead::Kind::End && r.kind != SignalRead::Kind::Error) co_return describe(r);
        // Writing on the dead socket fails with the library's text.
        auto sent = co_await send_signal(*host, nlohmann::json::parse(R"({"type":"ice_candidate"})"));
        co_return sent.ok() ? std::string("sent on a dead socket") : "lost, then: " + sent.error();
    }());
    EXPECT_TRUE(outcome.starts_with("lost, then: ")) << outcome;
    EXPECT_GT(outcome.size(), std::string("lost, then: ").size());
}

TEST(SignalingConnect, ServerDown) {
    int port = testing::free_tcp_port();
    auto r = run_sync(connect_signaling("http://127.0.0.1:" + std::to_string(port), "R", "T"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("WebSocket не подключился: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("WebSocket не подключился: ").size());
}

TEST(SignalingConnect, HandshakeIsTheLibrarysPlainOne) {
    // The refusal ends the connection attempt early, but by then the responder has recorded the
    // complete handshake request.
    TinyHttp responder(TinyHttp::reply(403, "Forbidden", "bad_token", "text/plain; charset=utf-8"));
    auto r = run_sync(connect_signaling(responder.base_url() + "/", "Room22", "Token32"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("WebSocket не подключился: ")) << r.error();
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    EXPECT_TRUE(head.starts_with("GET /ws/Room22?role=host&token=Token32 HTTP/1.1\r\n")) << head;
    // The port is not the default one for `ws`, so it must appear in the Host header.
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(responder.port()) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
    // The handshake must carry neither an origin nor a subprotocol.
    EXPECT_EQ(head.find("Origin:"), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;
}

TEST(SignalingConnect, HttpsBaseUsesVerifiedTls) {
    testing::UntrustedTlsServer tls;
    auto r = run_sync(connect_signaling("https://127.0.0.1:" + std::to_string(tls.port()) + "/", "R", "T"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("WebSocket не подключился: ")) << r.error();
    // Naming the verification error proves that the attempt failed on the certificate and not on
    // the connection itself.
    EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("self-signed"), std::string::npos) << r.error();
}

TEST(SignalingConnect, TrustedCertificateMustNameTheHost) {
    testing::UntrustedTlsServer tls;
    // Trust the test certificate (issued for 127.0.0.1) through OpenSSL's own variable.
    testing::ScopedEnv trust("SSL_CERT_FILE", tls.cert_path());
    const std::string port = std::to_string(tls.port());

    // TLS passes; the plain web server behind it then declines the upgrade.
    auto by_address = run_sync(connect_signaling("https://127.0.0.1:" + port, "R", "T"));
    ASSERT_FALSE(by_address.ok());
    // An error without this word means that the chain and the address were both accepted and the
    // failure came later, at the upgrade.
    EXPECT_EQ(by_address.error().find("certificate"), std::string::npos) << by_address.error();
    EXPECT_NE(by_address.error().find("declined"), std::string::npos) << by_address.error();

    // Same server, another name: refused.
    auto by_name = run_sync(connect_signaling("https://localhost:" + port, "R", "T"));
    ASSERT_FALSE(by_name.ok());
    EXPECT_TRUE(by_name.error().starts_with("WebSocket не подключился: ")) << by_name.error();
    EXPECT_NE(by_name.error().find("hostname mismatch"), std::string::npos) << by_name.error();
}


// A WebSocket server on a loopback port that accepts one client and then hands its raw TCP
// stream to the test, to look at the frames as they come off the wire.
class RawWebSocketPeer {
public:
    // Port 0 lets the system choose a free port. The acceptor is already listening when the
    // constructor returns, so a client may connect before the thread reaches `accept`. The
    // callback runs on that thread, and the connection closes when it returns.
    explicit RawWebSocketPeer(std::function<void(asio::ip::tcp::socket&)> after_accept)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, after_accept = std::move(after_accept)] {
            boost::beast::websocket::stream<asio::ip::tcp::socket> ws(io_);
            // The accept and the handshake are blocking calls, so nobody has to run `io_`.
            acceptor_.accept(ws.next_layer());
            ws.accept();
            // Handing over the layer below the WebSocket bypasses its frame handling: no automatic
            // pong, no close reply, no reassembly.
            after_accept(ws.next_layer());
        });
    }
    // Blocks until the callback has returned. Each user must therefore connect a client and make
    // sure that its callback can end, or the test hangs here.
    ~RawWebSocketPeer() { thread_.join(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/R?role=host&token=T"; }

private:
    // Declared before the acceptor because members are built in order and the acceptor needs it;
    // it also outlives the acceptor.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread thread_;
};

TEST(SignalingFrames, ALongMessageGoesOutAsOneTextFrame) {
    const std::string text(20000, 'x');  // several times the library's 4 KiB write buffer
    // Filled on the peer's thread and read by the test only after the inner block has ended, when
    // the peer's destructor has joined that thread.
    std::vector<uint8_t> header(4);
    std::size_t payload_seen = 0;
    {
        RawWebSocketPeer peer([&](asio::ip::tcp::socket& tcp) {
            asio::read(tcp, asio::buffer(header));
            // 0x81: final frame, text. 0xFE: masked, 16-bit length follows.
            std::size_t length = std::size_t{header[2]} << 8 | header[3];
            // For 20000 bytes the length field holds 0x4E and 0x20, and 78 * 256 + 32 = 20000. The
            // 4 extra bytes are the masking key, which sits between the length and the payload.
            std::vector<uint8_t> rest(4 + length);
            asio::read(tcp, asio::buffer(rest));
            payload_seen = length;
        });
        auto sent = run_sync([&]() -> asio::awaitable<std::string> {
            auto socket = co_await connect_url(peer.url());
            if (!socket.ok()) co_return socket.error();
            // A message split at the write buffer would start with a non-final frame, whose first
            // byte is 0x01 instead of 0x81.
            auto r = co_await socket->write_text(text);
            co_return r.ok() ? std::string("sent") : r.error();
        }());
        EXPECT_EQ(sent, "sent");
    }
    EXPECT_EQ(header[0], 0x81) << "first frame must be final: the message was split";
    // 0x80 is the mask bit and 126 the marker for a 16-bit length, which covers payloads from 126
    // to 65535 bytes.
    EXPECT_EQ(header[1], 0xFE);
    EXPECT_EQ(payload_seen, text.size());
}

TEST(SignalingFrames, CloseGivesUpOnAPeerThatNeverAnswers) {
    // Declared before the peer so that it outlives the peer's thread, which waits on its future.
    std::promise<void> done;
    auto released = done.get_future();
    RawWebSocketPeer peer([&](asio::ip::tcp::socket&) { released.wait(); });  // reads nothing, answers nothing
    auto took = run_sync([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
        auto socket = co_await connect_url(peer.url());
        // Taken after connecting, so only the close is measured.
        auto before = std::chrono::steady_clock::now();
        if (socket.ok()) (void)co_await socket->close();
        co_return std::chrono::steady_clock::now() - before;
    }());
    // Must come before the peer is destroyed: its destructor joins a thread that is waiting for
    // exactly this.
    done.set_value();
    // Without a bound the close would wait for the 30 s handshake limit or for ever.
    EXPECT_LT(took, 20s);
}

TEST_F(SignalingSocketTest, ReadersTagWhatTheyReadWithTheirSocketsGeneration) {
    auto outcome = run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Both sockets report into this one channel, so the generation in each item is what tells
        // a late report of the first from one of the second.
        auto [tx, rx] = make_channel<SignalRead>();
        auto first = co_await connect_signaling(server.base_url(), credentials.room_id, credentials.host_token);
        if (!first.ok()) co_return std::vector<std::string>{"connect " + first.error()};
        auto first_generation = first->generation();
        // `tx` is passed without a move because the second reader needs it again.
        first->start_reader(tx);
        auto joined = co_await rx.async_recv();
        seen.push_back(joined && joined->generation == first_generation ? "first joined" : "wrong tag");
        // The server ends the stream after the close: the reader reports the end and stops.
        (void)co_await first->close();
        auto end = co_await rx.async_recv();
        // Whether the closed stream shows as an end or an error is left open, but it must carry
        // the first socket's tag.
        seen.push_back(end && end->kind != SignalRead::Kind::Text && end->generation == first_generation
                           ? "first ended"
                           : "no end " + (end ? describe(*end) : std::string("none")));
        // The server frees the host's place once its side of the first connection has ended,
        // which may be a moment after our reader saw the end: until then it answers 409, and
        // the host tries again as its reconnection rule does.
        auto second = co_await connect_signaling(server.base_url(), credentials.room_id, credentials.host_token);
        // Waiting on a timer suspends just this coroutine; a thread sleep would also stop
        // everything else running on the loop.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Only a 409 is worth another try. Success or any other error leaves the loop at once, and
        // 20 s bounds the whole wait.
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             !second.ok() && second.error().find("409") != std::string::npos && std::chrono::steady_clock::now() < deadline;) {
            pause.expires_after(100ms);
            co_await pause.async_wait(asio::use_awaitable);
            second = co_await connect_signaling(server.base_url(), credentials.room_id, credentials.host_token);
        }
        if (!second.ok()) co_return std::vector<std::string>{"reconnect " + second.error()};
        second->start_reader(tx);
        auto again = co_await rx.async_recv();
        // Matching its own socket is not enough: the new generation must also differ from the old
        // one, or stale reports could pass as current.
        seen.push_back(again && again->generation == second->generation() && second->generation() != first_generation
                           ? "second joined"
                           : "wrong tag");
        // Unlike the close above, this does not wait for the server, yet the reader must still
        // report that its stream is over.
        second->abort();
        auto aborted = co_await rx.async_recv();
        seen.push_back(aborted && aborted->kind != SignalRead::Kind::Text ? "second ended" : "no end");
        co_return seen;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"first joined", "first ended", "second joined", "second ended"}));
}


// What the socket's reader reports within `limit`: "end" or "error …" for a loss, "quiet"
// when nothing came (texts are passed over). The socket is dropped after.
asio::awaitable<std::string> first_loss_within(SignalingSocket socket, std::chrono::seconds limit) {
    auto [tx, rx] = make_channel<SignalRead>();
    // The sender is moved away so that none is left here to keep the channel open once the reader
    // has finished.
    socket.start_reader(std::move(tx));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::string outcome = "quiet";
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        // Polling without waiting keeps the deadline effective; an awaited receive could stay
        // suspended long past it on a quiet socket.
        auto got = rx.try_recv();
        if (got.status == RecvStatus::Ok && got.value->kind != SignalRead::Kind::Text) {
            outcome = describe(*got.value);
            break;
        }
        // A channel that closes without reporting a loss leaves the outcome at "quiet".
        if (got.status == RecvStatus::Closed) break;
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    socket.abort();
    co_return outcome;
}

TEST(SignalingKeepAlive, APeerThatStopsAnsweringIsNoticed) {
    // The peer accepts the WebSocket, then reads what comes and answers nothing, pings included.
    std::vector<int> opcodes;
    std::string outcome;
    {
        RawWebSocketPeer peer([&](asio::ip::tcp::socket& tcp) {
            boost::system::error_code ec;
            for (;;) {
                uint8_t head[2];
                // The overload with an error code returns a short count instead of throwing. That
                // is how this loop ends once the client has dropped its socket.
                if (asio::read(tcp, asio::buffer(head), ec) != 2) return;
                // The low four bits hold the opcode: a ping with its final bit set starts with
                // 0x89, which gives 9.
                opcodes.push_back(head[0] & 0x0f);
                // Clearing the top bit removes the mask flag. An empty masked ping has 0x80 here,
                // so the length is 0 and only the 4 mask bytes remain to be read.
                std::size_t length = head[1] & 0x7f;  // the host's control frames are short
                std::vector<uint8_t> rest(4 + length);  // mask and payload
                if (asio::read(tcp, asio::buffer(rest), ec) != rest.size()) return;
            }
        });
        outcome = run_sync([&]() -> asio::awaitable<std::string> {
            // Ping after 1 s of silence; lost after 1 s more without an answer.
            auto socket = co_await connect_url(peer.url(), 1s);
            if (!socket.ok()) co_return socket.error();
            // The 60 s are just an upper limit for a slow machine; the loss is due after about 2
            // s.
            co_return co_await first_loss_within(std::move(socket.value()), 60s);
        }());
    }
    // Either form of loss will do. "quiet" would mean that the silent peer went unnoticed.
    EXPECT_TRUE(outcome.starts_with("error") || outcome == "end") << outcome;
    ASSERT_FALSE(opcodes.empty());
    EXPECT_EQ(opcodes.front(), 0x9) << "the silence must be broken by a ping";
}

TEST_F(SignalingSocketTest, AServerThatAnswersPingsKeepsTheSocket) {
    auto outcome = run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
        // The URL is spelled out because `connect_url` is the call that takes the silence limit.
        auto host = co_await connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/" +
                                             credentials.room_id + "?role=host&token=" + credentials.host_token,
                                         3s);
        if (!host.ok()) co_return std::vector<std::string>{host.error()};
        std::vector<std::string> seen;
        seen.push_back(describe(co_await host->read()));  // "joined"; the server says nothing more
        // Several rounds of ping and pong on a quiet socket.
        auto [tx, rx] = make_channel<SignalRead>();
        // From here on the reader owns the incoming side, so the test receives through `rx` and no
        // longer calls `read`.
        host->start_reader(tx);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // With a limit of 3 s, an unanswered ping would end the socket after about 6 s, so 15 s
        // leave ample time for a false loss to show.
        pause.expires_after(15s);
        co_await pause.async_wait(asio::use_awaitable);
        auto early = rx.try_recv();
        // "nothing" also shows that the ping traffic itself is not passed on as messages.
        seen.push_back(early.status == RecvStatus::Ok ? describe(*early.value) : "nothing");
        // Still open both ways: a viewer's arrival reaches the host.
        auto viewer = co_await connect_url(viewer_url());
        if (!viewer.ok()) co_return std::vector<std::string>{viewer.error()};
        (void)co_await viewer->write_text(R"({"type":"viewer_join"})");
        auto ready = co_await rx.async_recv();
        seen.push_back(ready ? describe(*ready) : "closed");
        host->abort();
        viewer->abort();
        co_return seen;
    }());
    // An early exit returns a single entry holding the error, which is printed here instead of
    // indexing past the end below.
    ASSERT_EQ(outcome.size(), 3u) << outcome.front();
    EXPECT_EQ(outcome[1], "nothing");
    EXPECT_EQ(outcome[2], R"(text {"type":"viewer_ready"})");
}

}  // namespace
}  // namespace parlowind::signaling
