// The session loop driven directly, against the real signaling server and a real answering
// peer, with the test in the encoder's place: it feeds encoded frames as the encoder thread
// does and, like it, falls back to H.264 where AV1 cannot be encoded.

#include "rtc/session_loop.hpp"

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "media/openh264_encoder.hpp"
#include "rtc/control_messages.hpp"
#include "rtc/verification_code.hpp"
#include "parlowind/testing/signaling_server.hpp"
#include "parlowind/testing/test_env.hpp"
#include "../signaling/test_support.hpp"
#include "rtc/av1_rtp.hpp"
#include "session_support.hpp"

namespace parlowind::rtc {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::ViewerClient;
using testing::wait_until;

constexpr auto kLong = 90s;  // generous: the machine may be loaded
constexpr uint32_t kWidth = 320, kHeight = 240;

// Stands in for the encoder thread: 30 frames a second of the codec the control asks for,
// a key frame whenever the key-frame flag is set. Without AV1 it does what the real encoder
// does: clears the control's AV1 request and goes on with H.264.
class FakeEncoder {
public:
    FakeEncoder(std::shared_ptr<EncoderControl> control, media::PipelineHandle pipeline,
                Sender<media::EncodedVideoFrame> out, bool av1_available)
        : thread_([this, control, pipeline, out = std::move(out), av1_available]() mutable {
              auto h264 = media::OpenH264Encoder::create(1500, 30);
              if (!h264) return;
              for (int n = 0; !stop_; ++n) {
                  bool key = pipeline.keyframe_request->exchange(false);
                  bool av1 = control->av1.load();
                  if (av1 && !av1_available) {
                      control->av1.store(false);
                      av1 = false;
                  }
                  media::EncodedVideoFrame frame;
                  frame.captured_at = std::chrono::steady_clock::now();
                  frame.width = kWidth;
                  frame.height = kHeight;
                  frame.fps = 30;
                  frame.av1 = av1;
                  if (av1) {
                      frame.data = av1_unit(n, key);
                  } else {
                      if (key) (*h264)->force_intra();
                      auto au = (*h264)->encode(picture(n), kWidth, kHeight, n * 33);
                      if (au) frame.data = std::move(*au);
                  }
                  // A full channel drops the frame, as the encoder does; a dropped key frame is
                  // asked for again so that the tests see the loop's own requests.
                  if (!frame.data.empty() && !out.try_send(std::move(frame)) && key) {
                      pipeline.keyframe_request->store(true);
                  }
                  std::this_thread::sleep_for(33ms);
              }
          }) {}
    ~FakeEncoder() {
        stop_ = true;
        thread_.join();
    }

private:
    static std::vector<uint8_t> picture(int n) {
        std::vector<uint8_t> out(kWidth * kHeight * 3 / 2, uint8_t(128));
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) out[y * kWidth + x] = uint8_t((x + y + n * 4) & 0xff);
        return out;
    }
    // A temporal delimiter, a sequence header on key frames, and one frame OBU.
    static std::vector<uint8_t> av1_unit(int n, bool key) {
        auto obu = [](uint8_t type, size_t size, int seed) {
            std::vector<uint8_t> out{uint8_t((type << 3) | 0x02)};
            append_leb128(out, size);
            for (size_t i = 0; i < size; ++i) out.push_back(uint8_t(seed * 31 + i * 13));
            return out;
        };
        std::vector<uint8_t> unit = obu(kAv1ObuTemporalDelimiter, 0, 0);
        if (key) {
            auto seq = obu(kAv1ObuSequenceHeader, 12, n);
            unit.insert(unit.end(), seq.begin(), seq.end());
        }
        auto frame = obu(kAv1ObuFrame, 400 + n % 50, n);
        unit.insert(unit.end(), frame.begin(), frame.end());
        return unit;
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Options {
    bool av1 = false;
    bool adaptive = false;
    uint32_t kbps = 1500;
};

// run_session on its own runtime thread with every channel end in the test's hands.
class LoopUnderTest {
public:
    explicit LoopUnderTest(Options options) : log_(make_events()) {
        request_.server = server_.base_url();
        request_.capture.fps = 30;
        request_.capture.bitrate_kbps = options.kbps;
        request_.av1 = options.av1;
        request_.adaptive = options.adaptive;
        control = EncoderControl::create(request_);
        auto [ctx, crx] = make_channel<SessionCommand>();
        commands = std::move(ctx);
        commands_rx_ = std::move(crx);
        auto [vtx, vrx] = make_channel<media::EncodedVideoFrame>(2);
        video = std::move(vtx);
        video_rx_ = std::move(vrx);
        auto [atx, arx] = make_channel<audio::EncodedAudioPacket>();
        audio_tx_ = std::move(atx);
        audio_rx_ = std::move(arx);
        result_ = boost::asio::co_spawn(io_,
                                        run_session(request_, commands_rx_, events_tx_, video_rx_, control, gains_,
                                                    denoise_, aec_, audio_tx_, audio_rx_, mixer_, pipeline),
                                        boost::asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
        std::vector<std::string> seen;
        if (log_.until_status("Ожидание зрителя", &seen)) room_ = seen.front().substr(seen.front().rfind('/') + 1);
    }
    ~LoopUnderTest() {
        (void)commands.try_send(SessionCommand::Stop{});
        (void)result_.wait_for(30s);
        io_.stop();
        thread_.join();
    }

    bool live() const { return !room_.empty(); }
    std::string viewer_url() const {
        return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/" + room_ + "?role=viewer";
    }
    EventLog& log() { return log_; }

    std::shared_ptr<EncoderControl> control;
    media::PipelineHandle pipeline;
    Sender<SessionCommand> commands;
    Sender<media::EncodedVideoFrame> video;

private:
    Receiver<SessionEvent> make_events() {
        auto [tx, rx] = make_channel<SessionEvent>();
        events_tx_ = std::move(tx);
        return std::move(rx);
    }

    testing::ScopedEnv stun_{"PARLOWIND_STUN_HOST", std::string("127.0.0.1")};
    testing::ScopedEnv no_drop_{"PARLOWIND_DROP_WS_AFTER", std::nullopt};
    testing::SignalingServer server_;
    media::EventSender events_tx_;
    EventLog log_;
    StartRequest request_;
    Receiver<SessionCommand> commands_rx_;
    Receiver<media::EncodedVideoFrame> video_rx_;
    std::shared_ptr<AudioMixShared> gains_ = std::make_shared<AudioMixShared>();
    SharedFlag denoise_ = make_flag(false);
    SharedFlag aec_ = make_flag(false);
    Sender<audio::EncodedAudioPacket> audio_tx_;
    Receiver<audio::EncodedAudioPacket> audio_rx_;
    std::optional<audio::MixerHandle> mixer_;
    std::string room_;
    boost::asio::io_context io_;
    std::future<Result<void>> result_;
    std::thread thread_;
};

// Video that reached the viewer's current connection, by codec.
std::size_t units_received(const ViewerClient& viewer, const std::string& codec) {
    auto peer = viewer.peer();
    if (!peer) return 0;
    return codec == "AV1" ? peer->av1_temporal_units().size() : peer->h264_access_units().size();
}

std::string last_offer_codec(const ViewerClient& viewer) {
    auto offers = viewer.offers();
    return offers.empty() ? "" : testing::offer_codec(offers.back());
}

// A viewer who arrives while the encoder is still about to try AV1 gets an AV1 offer; once the
// encoder has fallen back, that viewer must be offered H.264 again, or it never sees a picture.
TEST(SessionLoop, AViewerOfferedAv1WhileTheEncoderFallsBackGetsH264) {
    LoopUnderTest loop({.av1 = true});
    ASSERT_TRUE(loop.live());
    ViewerClient viewer(loop.viewer_url());
    // The encoder has not had a frame yet: the window in which it still claims AV1.
    ASSERT_TRUE(wait_until([&] { return !viewer.offers().empty(); }, kLong)) << viewer.failure();
    ASSERT_EQ(last_offer_codec(viewer), "AV1");
    FakeEncoder encoder(loop.control, loop.pipeline, loop.video, /*av1_available=*/false);
    EXPECT_TRUE(wait_until([&] { return units_received(viewer, "H264") >= 10; }, kLong))
        << "offers: " << viewer.offers().size() << ", last " << last_offer_codec(viewer) << "; " << viewer.failure();
    EXPECT_EQ(last_offer_codec(viewer), "H264");
    EXPECT_FALSE(loop.control->av1.load());
    EXPECT_TRUE(loop.log().until_status("Кодек: H.264"));
}

// SetCodec replaces the viewer's connection with one for the other codec: "restart_peer", a
// new offer, the UI told; the new connection carries the new codec's video.
TEST(SessionLoop, SetCodecRebuildsTheConnectionAndTheBroadcastGoesOn) {
    LoopUnderTest loop({.av1 = false});
    ASSERT_TRUE(loop.live());
    FakeEncoder encoder(loop.control, loop.pipeline, loop.video, /*av1_available=*/true);
    ViewerClient viewer(loop.viewer_url());
    ASSERT_TRUE(wait_until([&] { return units_received(viewer, "H264") >= 5; }, kLong)) << viewer.failure();
    struct Step {
        bool av1;
        const char* codec;
        const char* status;
    };
    for (const Step& step : {Step{true, "AV1", "Кодек: AV1"}, Step{false, "H264", "Кодек: H.264"}}) {
        SCOPED_TRACE(step.codec);
        auto offers = viewer.offers().size();
        ASSERT_TRUE(loop.commands.try_send(SessionCommand::SetCodec{step.av1}));
        std::vector<std::string> seen;
        ASSERT_TRUE(loop.log().until_status(step.status, &seen));
        EXPECT_NE(std::find(seen.begin(), seen.end(), "Viewer true"), seen.end());
        ASSERT_TRUE(wait_until([&] { return viewer.offers().size() > offers; }, kLong));
        EXPECT_EQ(last_offer_codec(viewer), step.codec);
        auto messages = viewer.messages();
        auto offer = std::find(messages.rbegin(), messages.rend(), "sdp_offer");
        EXPECT_TRUE(std::find(offer, messages.rend(), "restart_peer") != messages.rend());
        EXPECT_TRUE(wait_until([&] { return units_received(viewer, step.codec) >= 5; }, kLong));
        EXPECT_EQ(viewer.peer()->media_errors(), std::vector<std::string>{});
    }
    EXPECT_EQ(viewer.failure(), "");
}

// SetCodec to AV1 where the encoder cannot make it: the viewer is offered AV1 first and, once
// the encoder has fallen back, H.264 again, and sees a picture.
TEST(SessionLoop, SetCodecToAv1WithoutAnAv1EncoderEndsOnH264WithAPicture) {
    LoopUnderTest loop({});
    ASSERT_TRUE(loop.live());
    FakeEncoder encoder(loop.control, loop.pipeline, loop.video, /*av1_available=*/false);
    ViewerClient viewer(loop.viewer_url());
    ASSERT_TRUE(wait_until([&] { return units_received(viewer, "H264") >= 5; }, kLong)) << viewer.failure();
    ASSERT_TRUE(loop.commands.try_send(SessionCommand::SetCodec{true}));
    ASSERT_TRUE(loop.log().until_status("Кодек: AV1"));
    ASSERT_TRUE(loop.log().until_status("Кодек: H.264"));
    ASSERT_TRUE(wait_until([&] { return viewer.offers().size() >= 3; }, kLong));
    auto offers = viewer.offers();
    EXPECT_EQ(testing::offer_codec(offers[1]), "AV1");
    EXPECT_EQ(testing::offer_codec(offers[2]), "H264");
    EXPECT_TRUE(wait_until([&] { return viewer.peer()->decoded_video_frames() >= 5; }, kLong));
}

// A viewer leaves and the next one arrives during a pause: it hears of the pause on its
// channel and gets no picture until the pause ends; the end of the pause asks the encoder for a
// key frame (the frames dropped meanwhile would leave the viewer's decoder without a
// reference until the encoder's next periodic one, seconds away).
TEST(SessionLoop, TheNextViewerJoinsDuringAPauseAndTheEndOfThePauseAsksForAKeyFrame) {
    LoopUnderTest loop({});
    ASSERT_TRUE(loop.live());
    std::optional<FakeEncoder> encoder;
    encoder.emplace(loop.control, loop.pipeline, loop.video, /*av1_available=*/false);
    {
        ViewerClient first(loop.viewer_url());
        ASSERT_TRUE(wait_until([&] { return units_received(first, "H264") >= 5; }, kLong)) << first.failure();
    }
    ASSERT_TRUE(loop.log().until_status("Зритель отключился"));
    ASSERT_TRUE(loop.commands.try_send(SessionCommand::SetPaused{true}));
    ASSERT_TRUE(loop.log().until_status("Эфир на паузе — ссылка сохраняется"));

    ViewerClient next(loop.viewer_url());
    const std::string pause = encode_control(ControlMessage::Pause{true});
    auto heard = [&] {
        auto peer = next.peer();
        if (!peer) return false;
        auto texts = peer->received_texts();
        return std::find(texts.begin(), texts.end(), pause) != texts.end();
    };
    ASSERT_TRUE(wait_until(heard, kLong)) << next.failure();
    EXPECT_EQ(next.peer()->h264_access_units().size(), 0u) << "nothing is sent while paused";
    EXPECT_EQ(next.offers().size(), 1u);

    // The encoder stands still and has taken every request so far.
    encoder.reset();
    loop.pipeline.keyframe_request->store(false);
    ASSERT_TRUE(loop.commands.try_send(SessionCommand::SetPaused{false}));
    ASSERT_TRUE(loop.log().until_status("Эфир продолжен"));
    EXPECT_TRUE(loop.pipeline.keyframe_request->load());
    encoder.emplace(loop.control, loop.pipeline, loop.video, /*av1_available=*/false);
    EXPECT_TRUE(wait_until([&] { return next.peer()->decoded_video_frames() >= 5; }, kLong));
}

// The answer with other digits in every fingerprint line: what an answer made by someone
// sitting between the viewer and the host would name.
std::string with_other_fingerprint(const std::string& answer) {
    std::string out;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("a=fingerprint:")) {
            for (auto i = line.find(' '); i < line.size(); ++i) {
                if (std::isxdigit(static_cast<unsigned char>(line[i]))) line[i] = line[i] == '7' ? '8' : '7';
            }
        }
        out += line + "\n";
    }
    return out;
}

bool has_code(const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("Sas ") && s != "Sas "; });
}

std::string joined(const std::vector<std::string>& seen) {
    std::string out;
    for (const auto& s : seen) out += s + "; ";
    return out;
}

bool is_error_starting(const SessionEvent& e, std::string_view prefix) {
    auto* error = e.get<SessionEvent::Error>();
    return error && error->text.starts_with(prefix);
}

// The code a viewer shows for its latest connection, as the host should show it too.
std::string viewer_code(const ViewerClient& viewer) {
    auto offers = viewer.offers();
    auto answers = viewer.answers();
    if (offers.empty() || answers.empty()) return "";
    return session_sas(answers.back(), offers.back()).value_or("");
}

// A viewer whose answer names a certificate other than the one it shows in the DTLS handshake
// (as anyone sitting in between would make it): the host closes that connection and says so,
// with no verification code and no media sent; the next honest viewer is served as usual.
TEST(SessionLoop, AViewerWhoseCertificateIsNotTheOneItsAnswerNamesIsClosedWithoutACode) {
    LoopUnderTest loop({});
    ASSERT_TRUE(loop.live());
    FakeEncoder encoder(loop.control, loop.pipeline, loop.video, /*av1_available=*/false);
    {
        ViewerClient forged(loop.viewer_url(), [](const std::string& answer, std::size_t) {
            return std::vector<std::string>{with_other_fingerprint(answer)};
        });
        std::vector<std::string> seen;
        ASSERT_TRUE(loop.log().until([](const SessionEvent& e) { return is_error_starting(e, "Сертификат зрителя"); },
                                     &seen))
            << joined(seen) << " video units " << units_received(forged, "H264") << "; " << forged.failure();
        ASSERT_TRUE(loop.log().until([](const SessionEvent& e) {
            auto* v = e.get<SessionEvent::Viewer>();
            return v && !v->connected;
        }, &seen));
        EXPECT_FALSE(has_code(seen)) << joined(seen);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "Status Зритель не прошёл проверку: соединение закрыто"), 1)
            << joined(seen);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "Status P2P соединение установлено"), 0) << joined(seen);
        EXPECT_EQ(units_received(forged, "H264"), 0u);
    }
    ASSERT_TRUE(loop.log().until_status("Зритель отключился"));
    ViewerClient honest(loop.viewer_url());
    std::vector<std::string> seen;
    ASSERT_TRUE(loop.log().until(
        [&](const SessionEvent& e) {
            auto* sas = e.get<SessionEvent::Sas>();
            return sas && !sas->code.empty();
        },
        &seen))
        << joined(seen);
    EXPECT_EQ(seen.back(), "Sas " + viewer_code(honest));
    EXPECT_TRUE(wait_until([&] { return honest.peer()->decoded_video_frames() >= 5; }, kLong)) << honest.failure();
}

// Answers that fit no offer of the current connection. Each must end either in a connection
// that carries the picture with the viewer's code, or in the connection refused with an error
// and no code: never in one that looks up and carries nothing.
TEST(SessionLoop, AnswersThatFitNoOfferNeverLeaveAConnectionThatCarriesNothing) {
    struct Case {
        const char* name;
        // What the viewer sends for its n-th offer; `earlier` holds the answers its peers made before.
        std::function<std::vector<std::string>(const std::string&, std::size_t, const std::vector<std::string>&)>
            replies;
        bool second_offer;    // the host makes a new connection once the viewer has its first offer...
        bool first_carries;   // ...and, when the first answer was sent, once it carries video
        bool served;
        std::size_t offers;  // the viewer's offers in the end
    };
    auto one = [](std::string text) { return std::vector<std::string>{std::move(text)}; };
    const Case cases[] = {
        {"VP8 at the offered payload type",
         [&](const std::string& a, std::size_t, const auto&) {
             auto at = a.find("a=rtpmap:102 H264/90000");
             return one(at == std::string::npos ? a : std::string(a).replace(at, 23, "a=rtpmap:102 VP8/90000"));
         },
         false, false, false, 1},
        {"no BUNDLE",
         [&](const std::string& a, std::size_t, const auto&) {
             auto at = a.find("a=group:BUNDLE");
             return one(at == std::string::npos ? a : std::string(a).erase(at, a.find('\n', at) + 1 - at));
         },
         false, false, false, 1},
        // The viewer sends its answer to the previous connection again before the right one.
        {"the previous connection's answer again",
         [](const std::string& a, std::size_t n, const auto& earlier) {
             if (n == 1) return std::vector<std::string>{earlier.front(), a};
             return std::vector<std::string>{a};
         },
         true, true, true, 2},
        // The viewer's answer to the previous offer was still on its way when the host made a
        // new connection, so it reaches the new one first.
        {"an answer to the previous offer arriving late",
         [](const std::string& a, std::size_t n, const auto& earlier) {
             if (n == 0) return std::vector<std::string>{};
             if (n == 1) return std::vector<std::string>{earlier.front(), a};
             return std::vector<std::string>{a};
         },
         true, false, true, 3},
    };
    // A case that fails ends itself, not the ones after it.
    auto run = [](const Case& c) {
        SCOPED_TRACE(c.name);
        LoopUnderTest loop({});
        ASSERT_TRUE(loop.live());
        FakeEncoder encoder(loop.control, loop.pipeline, loop.video, /*av1_available=*/false);
        auto made = std::make_shared<std::vector<std::string>>();
        ViewerClient viewer(loop.viewer_url(), [made, &c](const std::string& answer, std::size_t n) {
            auto texts = c.replies(answer, n, *made);
            made->push_back(answer);
            return texts;
        });
        if (c.second_offer) {
            ASSERT_TRUE(wait_until([&] { return !viewer.offers().empty(); }, kLong)) << viewer.failure();
            if (c.first_carries) {
                ASSERT_TRUE(wait_until([&] { return units_received(viewer, "H264") >= 1; }, kLong));
            }
            ASSERT_TRUE(loop.commands.try_send(SessionCommand::SetCodec{false}));
        }
        std::vector<std::string> seen;
        if (c.served) {
            const std::size_t offers = c.second_offer ? 2 : 1;
            ASSERT_TRUE(loop.log().until(
                [&](const SessionEvent& e) {
                    auto* sas = e.get<SessionEvent::Sas>();
                    return sas && !sas->code.empty() && viewer.offers().size() >= offers &&
                           sas->code == viewer_code(viewer);
                },
                &seen))
                << joined(seen) << viewer.failure();
            EXPECT_TRUE(wait_until([&] { return viewer.peer()->decoded_video_frames() >= 5; }, kLong));
            // Every answer was handled before the picture came (the candidates follow the
            // answers); a command's status after it closes what the loop said about them.
            ASSERT_TRUE(loop.commands.try_send(SessionCommand::SetAdaptive{false}));
            ASSERT_TRUE(loop.log().until_status("Фиксированный битрейт", &seen));
            EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("Error"); }))
                << joined(seen);
            EXPECT_EQ(viewer.offers().size(), c.offers);
        } else {
            ASSERT_TRUE(loop.log().until([](const SessionEvent& e) { return is_error_starting(e, "SDP answer: "); },
                                         &seen))
                << joined(seen);
            ASSERT_TRUE(loop.log().until([](const SessionEvent& e) { return e.get<SessionEvent::Sas>() != nullptr; },
                                         &seen))
                << joined(seen);
            EXPECT_FALSE(has_code(seen)) << joined(seen);
            EXPECT_NE(std::find(seen.begin(), seen.end(), "Viewer false"), seen.end()) << joined(seen);
            EXPECT_EQ(units_received(viewer, "H264"), 0u);
            EXPECT_EQ(viewer.offers().size(), c.offers);
        }
    };
    for (const auto& c : cases) run(c);
}

// Loss at the viewer lowers the encoder's bitrate; once it is gone the bitrate climbs again.
TEST(SessionLoop, LossAtTheViewerLowersTheBitrateAndItRecovers) {
    constexpr uint32_t kTarget = 4000;
    LoopUnderTest loop({.adaptive = true, .kbps = kTarget});
    ASSERT_TRUE(loop.live());
    FakeEncoder encoder(loop.control, loop.pipeline, loop.video, /*av1_available=*/false);
    ViewerClient viewer(loop.viewer_url());
    ASSERT_TRUE(wait_until([&] { return units_received(viewer, "H264") >= 5; }, kLong)) << viewer.failure();
    viewer.peer()->set_rtp_drop_fraction(0.3);
    ASSERT_TRUE(loop.log().until([](const SessionEvent& e) {
        auto* b = e.get<SessionEvent::Bitrate>();
        return b && b->kbps < kTarget;
    }));
    auto lowest = loop.control->current_kbps.load();
    EXPECT_LT(lowest, kTarget);
    EXPECT_GE(lowest, kTarget / 4);
    viewer.peer()->set_rtp_drop_fraction(0);
    uint32_t previous = lowest;
    EXPECT_TRUE(loop.log().until([&](const SessionEvent& e) {
        auto* b = e.get<SessionEvent::Bitrate>();
        if (!b) return false;
        bool rose = b->kbps > previous;
        previous = b->kbps;
        return rose;
    }));
}

}  // namespace
}  // namespace parlowind::rtc
