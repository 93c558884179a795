// Viewers that misbehave at the byte level after their login was refused: whatever they send,
// their sessions end and the server lets go of them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace parlowind::signaling::test {
namespace {

// A WebSocket client on a plain blocking socket, so that it can send what no library would
// and close only its sending side.
class RawViewer {
public:
    RawViewer(int port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        send_bytes("GET " + target +
                   " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (in_.find("\r\n\r\n") == std::string::npos) {
            if (!receive()) return;
        }
        upgraded_ = in_.rfind("HTTP/1.1 101", 0) == 0;
        in_.erase(0, in_.find("\r\n\r\n") + 4);
    }
    ~RawViewer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawViewer(const RawViewer&) = delete;
    RawViewer& operator=(const RawViewer&) = delete;

    bool upgraded() const { return upgraded_; }

    // A masked text frame (mask key zero, so the payload goes as it is).
    static std::string text_frame(const std::string& text) {
        return std::string(1, '\x81') + static_cast<char>(0x80 | text.size()) + std::string(4, '\0') + text;
    }
    void send_bytes(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    void half_close() { ::shutdown(fd_, SHUT_WR); }

    enum class Outcome { Closed, Joined, Lost };
    // Texts up to the server's close frame, or up to the viewer's admission.
    Outcome read_until_close(std::vector<std::string>& texts) {
        for (;;) {
            while (in_.size() >= 2) {
                const auto op = static_cast<unsigned char>(in_[0]) & 0x0F;
                std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7F, head = 2;
                if (len == 126) {
                    if (in_.size() < 4) break;
                    len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
                    head = 4;
                }
                if (in_.size() < head + len) break;
                if (op == 0x8) return Outcome::Closed;
                if (op == 0x1) texts.push_back(in_.substr(head, len));
                in_.erase(0, head + len);
                if (!texts.empty() && texts.back() == kJoinedViewer) return Outcome::Joined;
            }
            if (!receive()) return Outcome::Lost;
        }
    }
    // Reads until the server ends the connection; false when it is still open after 10 s.
    bool wait_ended() {
        for (;;) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    bool receive() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool upgraded_ = false;
    std::string in_;
};

// Bytes that are no valid client frame (a reserved opcode with a masked length), as a fuzzer
// found them.
const std::string kInvalidFrame("\x44\x61\x47\x11\x7e\x33\x5a\x11\x39", 9);

class RefusedViewers : public MemoryTest {
protected:
    // About `count` viewers, 50 at a time side by side, all logging in at once: each sends
    // three texts and a "viewer_join" and is refused (its answers end with `refusal` and a close
    // frame), then sends bytes that are no valid frame and closes its sending side. Every
    // refused connection must end. A viewer admitted meanwhile leaves before the next round.
    void refuse_many(const CreatedRoom& room, int count, const std::string& refusal) {
        constexpr int kBatch = 50;
        for (int done = 0; done < count; done += kBatch) {
            std::vector<std::unique_ptr<RawViewer>> viewers;
            for (int i = 0; i < kBatch; ++i) {
                // A viewer admitted in the last round may still be leaving: its slot is freed
                // at the end of its session.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                do {
                    viewers.push_back(std::make_unique<RawViewer>(port(), viewer_target(room)));
                    if (viewers.back()->upgraded()) break;
                    viewers.pop_back();
                    std::this_thread::sleep_for(20ms);
                } while (std::chrono::steady_clock::now() < deadline);
                ASSERT_FALSE(viewers.empty() || !viewers.back()->upgraded()) << "viewer " << i << " was not upgraded";
            }
            for (auto& v : viewers) {
                v->send_bytes(RawViewer::text_frame("one") + RawViewer::text_frame("two") +
                              RawViewer::text_frame("three") + RawViewer::text_frame(join_));
            }
            for (auto& v : viewers) {
                std::vector<std::string> texts;
                const auto outcome = v->read_until_close(texts);
                if (outcome == RawViewer::Outcome::Joined) {
                    v->send_bytes(std::string("\x88\x80\0\0\0\0", 6));
                    continue;
                }
                ASSERT_EQ(outcome, RawViewer::Outcome::Closed);
                ASSERT_FALSE(texts.empty());
                EXPECT_NE(texts.back().find(refusal), std::string::npos) << texts.back();
                // The session now closes; what comes next must not keep it.
                v->send_bytes(kInvalidFrame);
                v->half_close();
            }
            for (auto& v : viewers) EXPECT_TRUE(v->wait_ended());
        }
    }

    std::string join_ = R"({"type":"viewer_join"})";

    // Growth of the server's memory over `count` refused viewers, after a first round that
    // lets its allocator settle.
    template <class Round>
    long growth_kib(int count, Round round) {
        round(50);
        const long before = rss_kib();
        round(count);
        // Every session has ended well before now: the last kill comes 2 s after the close.
        std::this_thread::sleep_for(3s);
        return rss_kib() - before;
    }
};

// Five wrong PINs lock the room; every later viewer is refused at its first PIN.
TEST_F(RefusedViewers, LockedRoomSessionsAllEndAndMemoryStaysFlat) {
    CreatedRoom room = create_room(port(), "1234");
    join_ = R"({"type":"viewer_join","pin":"0000"})";
    {
        WsClient locker(port(), viewer_target(room));
        for (int i = 0; i < 5; ++i) {
            locker.send(join_);
            locker.recv_text();
        }
        EXPECT_TRUE(locker.wait_closed());
    }
    const long grew = growth_kib(400, [&](int n) { refuse_many(room, n, "room_locked"); });
    // A session left hanging held about 40 KB (more in a sanitized build): 400 of them, 16 MB.
    EXPECT_LT(grew, 10 * 1024) << "the server grew by " << grew << " KiB over 400 refused viewers";
}

// No PIN: of the viewers logging in at once one is admitted, the others are refused as busy.
TEST_F(RefusedViewers, BusyRoomSessionsAllEndAndMemoryStaysFlat) {
    CreatedRoom room = create_room(port());
    const long grew = growth_kib(400, [&](int n) { refuse_many(room, n, "room_busy"); });
    EXPECT_LT(grew, 10 * 1024) << "the server grew by " << grew << " KiB over 400 refused viewers";
}

}  // namespace
}  // namespace parlowind::signaling::test
