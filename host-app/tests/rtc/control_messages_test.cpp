/*
 * Checks the translation between data-channel JSON and session events in both directions, and the
 * coroutine that applies it to a channel. Incoming text passes through decode_viewer_control and
 * control_event, and describe then flattens the result to a line of text that a table can hold.
 * Outgoing messages pass through encode_control and are compared as exact strings. The coroutine
 * tests put channel events into one queue, run data_channel_task on an io_context in the same
 * thread, and read the session events from a second queue afterwards.
 */
#include "rtc/control_messages.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rtc/data_channel_task.hpp"

namespace parlowind::rtc {
namespace {

// Passed to the decoder as the current time, so a chat without a usable ts shows exactly this
// number in the expected text.
constexpr uint64_t kNow = 1700000000123;

// One line per event, so that tables can compare events as text.
std::string describe(const std::optional<SessionEvent>& event) {
    if (!event) return "none";
    if (auto* c = event->get<SessionEvent::Chat>()) return fmt::format("Chat[{}|{}|{}]", c->text, c->from, c->ts);
    if (auto* l = event->get<SessionEvent::Laser>()) return fmt::format("Laser[{}|{}]", l->x, l->y);
    if (auto* q = event->get<SessionEvent::ViewerQuality>()) return fmt::format("Quality[{}|{}]", q->kbps, q->automatic);
    if (auto* s = event->get<SessionEvent::Status>()) return fmt::format("Status[{}]", s->text);
    // A kind not listed above gives "other" rather than "none", so an unexpected event cannot pass
    // for a dropped message.
    return "other";
}

// Bytes that fail to decode and messages that decode but have no event both come out as "none", so
// a table row does not tell which of the two steps dropped the input.
std::string read_viewer(std::string_view bytes) {
    auto message = decode_viewer_control(bytes, kNow);
    return message ? describe(control_event(*message)) : "none";
}

// Wrong field kinds do not drop a message: they fall back to empty text, 0, false or the current
// time. A ts must be a whole number within the signed 64-bit range; -1 is then stored unsigned as
// 18446744073709551615, while 9223372036854775808 is one too large and gives kNow. A kbps keeps
// its low 32 bits, so 4294967301 - 4294967296 = 5, but a negative one becomes 0.
TEST(ControlIn, ViewerMessagesBecomeEvents) {
    struct Case {
        const char* input;
        std::string expected;
    };
    // Laser coordinates are not clamped to 0..1, as the row with -0.25 and 2.5 pins down. The
    // sender "viewer" never appears in the input; it is filled in on the way to the event.
    const Case cases[] = {
        {R"({"t":"chat","text":"привет","ts":123})", "Chat[привет|viewer|123]"},
        {R"({"ts":5,"text":"x","t":"chat","extra":[1,2]})", "Chat[x|viewer|5]"},
        {R"({"t":"chat","text":"no ts"})", "Chat[no ts|viewer|1700000000123]"},
        {R"({"t":"chat","text":"a","ts":1.5})", "Chat[a|viewer|1700000000123]"},
        {R"({"t":"chat","text":"a","ts":"5"})", "Chat[a|viewer|1700000000123]"},
        {R"({"t":"chat","text":"a","ts":-1})", "Chat[a|viewer|18446744073709551615]"},
        {R"({"t":"chat","text":"a","ts":9223372036854775807})", "Chat[a|viewer|9223372036854775807]"},
        {R"({"t":"chat","text":"a","ts":9223372036854775808})", "Chat[a|viewer|1700000000123]"},
        {R"({"t":"chat","text":42,"ts":1})", "Chat[|viewer|1]"},
        {R"({"t":"chat"})", "Chat[|viewer|1700000000123]"},
        {R"({"t":"laser","x":1,"y":"0.5"})", "Laser[1|0]"},
        {R"({"t":"laser","x":-0.25,"y":2.5})", "Laser[-0.25|2.5]"},
        {R"({"t":"laser"})", "Laser[0|0]"},
        {R"({"t":"laser","x":null,"y":true})", "Laser[0|0]"},
        {R"({"t":"quality","auto":"true","kbps":3000})", "Quality[3000|false]"},
        {R"({"t":"quality","auto":true,"kbps":-5})", "Quality[0|true]"},
        {R"({"t":"quality","auto":1,"kbps":4294967301})", "Quality[5|false]"},
        {R"({"t":"quality","kbps":2500.5})", "Quality[0|false]"},
        {R"({"t":"quality","kbps":"3000"})", "Quality[0|false]"},
        {R"({"t":"quality"})", "Quality[0|false]"},
        // Dropped without an event.
        {R"({"t":"CHAT","text":"x"})", "none"},
        {R"({"t":"pause","paused":true})", "none"},
        {R"({"t":"telemetry","fps":30})", "none"},
        {R"({"t":5})", "none"},
        {R"({"text":"x"})", "none"},
        {R"(["t","chat"])", "none"},
        {R"("chat")", "none"},
        {"not json", "none"},
        {R"({"t":"chat","text":"x")", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_viewer(c.input), c.expected) << c.input;
}

TEST(ControlIn, BinaryBytesAreReadAsJson) {
    // The length has to be given: built from the bare literal, the string would end at the leading
    // zero byte and the test would repeat the empty-input row.
    const std::string garbage("\x00\xff\x01", 3);
    EXPECT_EQ(read_viewer(garbage), "none");
    EXPECT_EQ(read_viewer(R"({"t":"laser","x":0.5,"y":0.75})"), "Laser[0.5|0.75]");
}

// The limit counts code points, not bytes. 2000 two-byte letters (4000 bytes) stay whole, and 2001
// four-byte emoji are cut to 8000 bytes, so a cut never lands inside a UTF-8 sequence.
TEST(ControlIn, ChatTextIsCutAt2000Characters) {
    auto chat_text = [](const std::string& text) {
        // The text is pasted into the JSON without escaping, so callers must not pass quotes,
        // backslashes or control characters.
        auto m = decode_viewer_control(R"({"t":"chat","text":")" + text + R"(","ts":1})", kNow);
        // ASSERT_TRUE would not compile in a lambda that returns a string, so the failure is
        // recorded here and the next line avoids reading an empty optional.
        EXPECT_TRUE(m.has_value());
        return m ? m->get<ControlMessage::Chat>()->text : std::string();
    };
    EXPECT_EQ(chat_text(std::string(3000, 'a')), std::string(2000, 'a'));
    EXPECT_EQ(chat_text(std::string(2000, 'b')), std::string(2000, 'b'));
    std::string cyrillic;
    for (int i = 0; i < 2000; ++i) cyrillic += "ж";
    EXPECT_EQ(chat_text(cyrillic), cyrillic);  // 4000 bytes, kept whole
    std::string mixed = cyrillic + "ab";
    EXPECT_EQ(chat_text(mixed), cyrillic);
    std::string emoji;
    for (int i = 0; i < 2001; ++i) emoji += "\U0001F600";
    EXPECT_EQ(chat_text(emoji), emoji.substr(0, 2000 * 4));
}

TEST(ControlOut, HostMessagesAreCompactWithSortedKeys) {
    struct Case {
        ControlMessage message;
        const char* expected;
    };
    // JSON has no NaN, and the table expects null in its place.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The comparison is exact, so key order, missing blanks and number formatting all count.
    // Telemetry is filled by position, with height before width. A float is widened to double
    // before printing, which turns 0.1f into 0.10000000149011612, and a whole value keeps its
    // ".0".
    const Case cases[] = {
        {ControlMessage::Pause{true}, R"({"paused":true,"t":"pause"})"},
        {ControlMessage::Pause{false}, R"({"paused":false,"t":"pause"})"},
        {ControlMessage::Chat{"Привет \"мир\"\n", 1700000000123}, R"({"t":"chat","text":"Привет \"мир\"\n","ts":1700000000123})"},
        {ControlMessage::Telemetry{}, R"({"bitrate_kbps":0,"codec":"","encode_ms":0.0,"fps":0,"height":0,"t":"telemetry","width":0})"},
        {ControlMessage::Telemetry{5000, "H264", 4.25f, 30, 1080, 1920},
         R"({"bitrate_kbps":5000,"codec":"H264","encode_ms":4.25,"fps":30,"height":1080,"t":"telemetry","width":1920})"},
        {ControlMessage::Telemetry{4294967295u, "AV1", 3.0f, 60, 2160, 3840},
         R"({"bitrate_kbps":4294967295,"codec":"AV1","encode_ms":3.0,"fps":60,"height":2160,"t":"telemetry","width":3840})"},
        {ControlMessage::Telemetry{0, "H264", 0.1f, 0, 0, 0},
         R"({"bitrate_kbps":0,"codec":"H264","encode_ms":0.10000000149011612,"fps":0,"height":0,"t":"telemetry","width":0})"},
        {ControlMessage::Telemetry{0, "H264", nan, 0, 0, 0},
         R"({"bitrate_kbps":0,"codec":"H264","encode_ms":null,"fps":0,"height":0,"t":"telemetry","width":0})"},
        {ControlMessage::Laser{0.5f, 1.0f}, R"({"t":"laser","x":0.5,"y":1.0})"},
        {ControlMessage::Quality{3000, true}, R"({"auto":true,"kbps":3000,"t":"quality"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_control(c.message), c.expected);
}

// The cut at 2000 characters belongs to decoding viewer input; encoding sends the host's 3000
// characters unchanged.
TEST(ControlOut, HostChatIsNotCut) {
    std::string long_text(3000, 'x');
    EXPECT_EQ(encode_control(ControlMessage::Chat{long_text, 1}), R"({"t":"chat","text":")" + long_text + R"(","ts":1})");
}

TEST(ControlOut, ViewerKindsReadBackUnchanged) {
    auto back = decode_viewer_control(encode_control(ControlMessage::Quality{7000, true}), kNow);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(describe(control_event(*back)), "Quality[7000|true]");
}

// The reading must lie between two others taken around it. Equality is allowed because the three
// can fall within the same millisecond.
TEST(NowUnixMs, FollowsTheSystemClock) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    uint64_t now = now_unix_ms();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, static_cast<uint64_t>(before));
    EXPECT_LE(now, static_cast<uint64_t>(after));
}

// Everything is queued before the task starts, so one run can carry it through to Closed. Open
// becomes a status line, messages are decoded whether or not they are marked binary, and the
// garbage bytes, Other and the chat queued after Closed leave no trace.
TEST(DataChannelTask, TurnsChannelEventsIntoSessionEventsUntilClosed) {
    auto [event_tx, event_rx] = make_channel<SessionEvent>();
    auto [channel_tx, channel_rx] = make_channel<DataChannelEvent>();
    channel_tx.send(DataChannelEvent::Open{});
    channel_tx.send(DataChannelEvent::Message{R"({"t":"chat","text":"hi"})", false});
    channel_tx.send(DataChannelEvent::Message{std::string("\x00\x01", 2), true});
    channel_tx.send(DataChannelEvent::Other{});
    channel_tx.send(DataChannelEvent::Message{R"({"t":"laser","x":0.5,"y":0.25})", true});
    channel_tx.send(DataChannelEvent::Message{R"({"t":"quality","auto":false,"kbps":8000})", false});
    channel_tx.send(DataChannelEvent::Closed{});
    channel_tx.send(DataChannelEvent::Message{R"({"t":"chat","text":"after close"})", false});

    boost::asio::io_context io;
    bool finished = false;
    // The injected clock makes the stamp of the chat without ts predictable.
    boost::asio::co_spawn(io, data_channel_task(std::move(channel_rx), event_tx, [] { return kNow; }),
                          [&](std::exception_ptr e) { finished = !e; });
    // Returns once no work is left; finished is set only if the coroutine has ended, and is true
    // only if it ended without an exception.
    io.run();
    EXPECT_TRUE(finished);
    // The task has let go of its event sender: only ours is left.
    event_tx = Sender<SessionEvent>();
    // The loop stops when recv yields no event, which depends on the senders being gone; that is
    // why ours was given up just before.
    std::vector<std::string> seen;
    while (auto e = event_rx.recv()) seen.push_back(describe(*e));
    EXPECT_EQ(seen, (std::vector<std::string>{"Status[P2P DataChannel открыт]", "Chat[hi|viewer|1700000000123]",
                                              "Laser[0.5|0.25]", "Quality[8000|false]"}));
}

TEST(DataChannelTask, EndsWhenTheEventStreamEnds) {
    auto [event_tx, event_rx] = make_channel<SessionEvent>();
    auto [channel_tx, channel_rx] = make_channel<DataChannelEvent>();
    boost::asio::io_context io;
    bool finished = false;
    boost::asio::co_spawn(io, data_channel_task(std::move(channel_rx), event_tx), [&](std::exception_ptr e) { finished = !e; });
    // With nothing queued the task must stay waiting, so the time limit keeps this call from
    // blocking the test.
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(finished);
    channel_tx.send(DataChannelEvent::Message{R"({"t":"laser","x":1,"y":1})", false});
    channel_tx = Sender<DataChannelEvent>();  // the WebRTC layer lets go: no more events
    // A context that ran out of work is marked stopped and run would return at once; restart
    // clears that mark.
    io.restart();
    io.run();
    EXPECT_TRUE(finished);
    // Our event_tx is still alive, so the stream has not ended; try_recv takes the queued event
    // without waiting for another.
    auto got = event_rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Ok);
    EXPECT_EQ(describe(*got.value), "Laser[1|1]");
}

TEST(DataChannelTask, IgnoresAGoneUserInterface) {
    auto [event_tx, event_rx] = make_channel<SessionEvent>();
    // Closed before the task starts, so its events have no receiver. The task must still work
    // through to Closed and end without an exception.
    event_rx.close();
    auto [channel_tx, channel_rx] = make_channel<DataChannelEvent>();
    channel_tx.send(DataChannelEvent::Open{});
    channel_tx.send(DataChannelEvent::Message{R"({"t":"chat","text":"x"})", false});
    channel_tx.send(DataChannelEvent::Closed{});
    boost::asio::io_context io;
    bool finished = false;
    boost::asio::co_spawn(io, data_channel_task(std::move(channel_rx), event_tx), [&](std::exception_ptr e) { finished = !e; });
    io.run();
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace parlowind::rtc
