// The relay against the real server: order and bytes, what is dropped, the message size
// limit, and the cap on a client's outgoing queue.

#include "fixture.hpp"

namespace parlowind::signaling::test {
namespace {

class Relay : public ServerTest {};

TEST_F(Relay, BothWaysInOrderByteForByte) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    std::vector<std::string> from_host, from_viewer;
    for (int i = 0; i < 40; ++i) {
        from_host.push_back("{ \"type\" : \"ice_candidate\", \"candidate\":\"c" + std::to_string(i) +
                            "\", \"sdp_mid\":null,\"x\":\"\\u0416 Ж \\n\"}");
        from_viewer.push_back(i % 3 ? "plain text " + std::to_string(i) + " Ж"
                                    : R"({"type":"viewer_join","n":)" + std::to_string(i) + "}");
    }
    from_host.push_back(R"({"type":"sdp_offer","sdp":")" + std::string(6000, 's') + R"("})");
    from_viewer.push_back(R"({"type":"sdp_answer","sdp":")" + std::string(6000, 'a') + R"("})");
    for (std::size_t i = 0; i < from_host.size(); ++i) {
        host->send(from_host[i]);
        viewer->send(from_viewer[i]);
    }
    for (const std::string& m : from_host) EXPECT_EQ(viewer->recv_text(), m);
    for (const std::string& m : from_viewer) EXPECT_EQ(host->recv_text(), m);
}

// A client frame: masked, with the given first byte (FIN and opcode).
std::string masked_frame(unsigned char first, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

// The server reads many frames at once and keeps what it has not used yet: frames that come
// in one segment, and frames cut anywhere (a header, the mask, a long payload across reads),
// still come out whole, in order, with control frames and fragments in between.
TEST_F(Relay, FramesArrivingTogetherOrCutAnywhereAreRelayedInOrder) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    std::vector<std::string> texts;
    std::string bytes;
    for (int i = 0; i < 60; ++i) {
        std::string text = R"({"type":"ice_candidate","candidate":"c)" + std::to_string(i) + R"( Ж"})";
        if (i % 20 == 7) text = R"({"type":"sdp_answer","sdp":")" + std::string(40000 + i, 'a') + R"("})";
        if (i % 10 == 3) {
            // In three fragments, a ping between the first two; the UTF-8 letter is cut.
            const std::string whole = "fragmented " + std::to_string(i) + " Ж end";
            const std::size_t cut = whole.find("Ж") + 1;
            bytes += masked_frame(0x01, whole.substr(0, cut));
            bytes += masked_frame(0x89, "ping");
            bytes += masked_frame(0x00, whole.substr(cut, 2));
            bytes += masked_frame(0x80, whole.substr(cut + 2));
            texts.push_back(whole);
            continue;
        }
        if (i % 10 == 5) bytes += masked_frame(0x82, "binary frames are skipped");
        bytes += masked_frame(0x81, text);
        texts.push_back(text);
    }
    // Once in one piece, once in pieces of 1, 2, 3, ... bytes.
    viewer->send_raw(bytes);
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, ++piece) viewer->send_raw(bytes.substr(at, piece));
    for (int round = 0; round < 2; ++round) {
        for (const std::string& t : texts) ASSERT_EQ(host->recv_text(), t) << "round " << round;
    }
}

TEST_F(Relay, HostTextsThatAreNotJsonAreDropped) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    host->send(R"({"type":"dropped: no viewer yet"})");
    // Host messages are handled in order: once a later set_pin is confirmed, the first
    // message has met the empty viewer slot.
    host->send(R"({"type":"set_pin","pin":null})");
    EXPECT_EQ(host->recv_text(), R"({"type":"pin_updated"})");
    auto viewer = connect_viewer(room, host.get());
    host->send("not json");
    host->send(std::string(129, '[') + std::string(129, ']'));
    host->send_binary(R"({"type":"binary"})");
    host->send(R"([1,"no type"])");
    EXPECT_EQ(viewer->recv_text(), R"([1,"no type"])");
}

TEST_F(Relay, ViewerCannotPoseAsTheServer) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    for (const char* forged : {R"({"type":"viewer_ready"})", R"({"type":"viewer_left"})",
                               R"({ "type" : "room_locked" })", R"({"x":1,"type":"pin_updated"})"}) {
        viewer->send(forged);
    }
    viewer->send_binary("binary is ignored");
    viewer->send(R"({"type":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":0})");
    EXPECT_EQ(host->recv_text(), R"({"type":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":0})");
}

TEST_F(Relay, MessagesUpTo256KiB) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    std::string biggest(262144, 'x');
    biggest[0] = 'B';
    viewer->send(biggest);
    EXPECT_EQ(host->recv_text(), biggest);
    std::string host_biggest = R"({"type":"big","p":")" + std::string(262144 - 21, 'y') + R"("})";
    ASSERT_EQ(host_biggest.size(), 262144u);
    host->send(host_biggest);
    EXPECT_EQ(viewer->recv_text(), host_biggest);

    // One byte more ends the sender's connection.
    viewer->try_send(std::string(262145, 'z'));
    EXPECT_TRUE(viewer->wait_closed());
    EXPECT_EQ(viewer->close_code(), 1009u);
    EXPECT_EQ(host->recv_text(), R"({"type":"viewer_left"})");
    auto second = connect_viewer(room, host.get());
    host->try_send(R"({"type":"big","p":")" + std::string(262145, 'y') + R"("})");
    EXPECT_TRUE(host->wait_closed());
    EXPECT_EQ(host->close_code(), 1009u);
    EXPECT_EQ(second->recv_text(), R"({"type":"host_offline"})");
}

class RelayMemory : public MemoryTest {};

// A viewer that sends faster than its host reads fills the host's queue at the server: the
// sender caused it, so the viewer's connection ends and the host's stays.
TEST_F(RelayMemory, FloodingViewerIsEndedAndTheHostKept) {
    CreatedRoom room = create_room(port());
    auto host = connect_host(room);
    auto viewer = connect_viewer(room, host.get());
    long before = rss_kib();
    const std::string chunk(250000, 'm');
    // 160 MB towards a host that reads nothing: without a cap the server would hold it all.
    int sent = 0;
    for (; sent < 640; ++sent) {
        if (!viewer->try_send(chunk)) break;
    }
    EXPECT_LT(sent, 640);
    EXPECT_TRUE(viewer->wait_ended());
    long after = rss_kib();
    EXPECT_LT(after - before, 96 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
    // The host gets what fitted in its queue, then the viewer's departure, and stays.
    std::size_t received = 0;
    Received r;
    for (;;) {
        r = host->recv(10s);
        if (r.kind != Received::Kind::Text || r.text != chunk) break;
        received += r.text.size();
    }
    ASSERT_TRUE(r.is_text()) << "the host's connection ended";
    EXPECT_EQ(r.text, R"({"type":"viewer_left"})");
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, std::size_t{640} * chunk.size());
    auto next = connect_viewer(room, host.get());
    next->send("after the flood");
    EXPECT_EQ(host->recv_text(), "after the flood");
}

}  // namespace
}  // namespace parlowind::signaling::test
