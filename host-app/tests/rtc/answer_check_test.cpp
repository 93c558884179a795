/*
 * Tests how a viewer's SDP answer is read, judged against the host's offer, and gated over the
 * life of a session. Two builders write a matching offer and answer for H.264 or AV1, and the
 * tables derive their variants from the answer by text replacement, so each row differs from a
 * good answer in the one respect it names. The outline tests cover parsing, the check tests sort
 * an answer into fitting, stale or refused, and the gate tests feed one stateful object a sequence
 * in which each row depends on those before it.
 */
#include "rtc/answer_check.hpp"

#include <gtest/gtest.h>

namespace parlowind::rtc {
namespace {

// The host's offer as the engine writes it (cut to the lines the check reads, plus a few it
// must pass over), H.264 or AV1.
std::string offer(bool av1 = false) {
    // The two codecs share no payload type: 104 for AV1, 102 and its retransmission partner 96 for
    // H.264. That is what lets an answer to the other codec's offer be told from a bad answer to
    // this one.
    std::string video = av1 ? "m=video 9 UDP/TLS/RTP/SAVPF 104\r\na=mid:video0\r\na=rtpmap:104 AV1/90000\r\n"
                            : "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
                              "a=rtcp-fb:102 nack pli\r\na=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\n";
    return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
           "a=group:BUNDLE video0 audio1 application2\r\n" +
           video +
           "a=ice-ufrag:HoSt\r\na=setup:actpass\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=rtpmap:111 OPUS/48000/2\r\na=ice-ufrag:HoSt\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application2\r\na=sctp-port:5000\r\n";
}

// A browser's answer to offer(): `ufrag` names the viewer's connection; `edit` rewrites it.
std::string answer(const std::string& ufrag = "vw01", bool av1 = false) {
    std::string video = av1 ? "m=video 9 UDP/TLS/RTP/SAVPF 104\r\na=mid:video0\r\na=rtpmap:104 AV1/90000\r\n"
                            : "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
                              "a=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\n";
    // The same credentials go into all three sections, as bundled media share one transport. The
    // fragment is the only thing that differs between answers built for different connections with
    // the same codec.
    std::string ice = "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:0123456789abcdefghijklmn\r\n";
    // The audio codec is written "opus" here and "OPUS" in the offer, so even the plain fitting
    // case depends on codec names being compared without regard to case.
    return "v=0\r\no=- 77 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1 application2\r\n"
           "a=msid-semantic: WMS\r\n" +
           video + ice + "a=setup:active\r\n" +
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=rtpmap:111 opus/48000/2\r\n" + ice +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application2\r\n" + ice +
           "a=sctp-port:5000\r\n";
}

// Every `from` in `text` replaced by `to`.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so `to` may contain `from`. One row below
    // replaces the "a=mid:video0" line with itself plus a group line, which would otherwise match
    // again without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(SdpOutline, ReadsGroupsMidsCodecsAndFragments) {
    auto o = sdp_outline(answer("u1"));
    ASSERT_EQ(o.media.size(), 3u);
    EXPECT_EQ(o.bundle_groups, (std::vector<std::vector<std::string>>{{"video0", "audio1", "application2"}}));
    // The answer carries its fragment in each media section and none at session level, so the
    // session's own value is absent here while the section's is "u1" below.
    EXPECT_EQ(o.ice_ufrag, std::nullopt);
    EXPECT_EQ(o.media[0].kind, "video");
    EXPECT_EQ(o.media[0].port, "9");
    EXPECT_EQ(o.media[0].formats, (std::vector<std::string>{"102", "96"}));
    EXPECT_EQ(o.media[0].mid, "video0");
    EXPECT_EQ(o.media[0].rtpmap.at("102"), "H264/90000");
    EXPECT_EQ(o.media[1].rtpmap.at("111"), "opus/48000/2");
    EXPECT_EQ(o.media[2].formats, (std::vector<std::string>{"webrtc-datachannel"}));
    EXPECT_EQ(o.media[2].ice_ufrag, "u1");
    EXPECT_EQ(sdp_ice_ufrag(answer("u1")), "u1");
    // A session-level fragment wins over one in a media section. This text also ends its lines
    // with line feeds alone, which the parser must accept.
    EXPECT_EQ(sdp_ice_ufrag("v=0\na=ice-ufrag:top\nm=video 9 X 1\na=ice-ufrag:low\n"), "top");
    // With no fragment anywhere the result is an empty string, while the outline's field would be
    // nullopt.
    EXPECT_EQ(sdp_ice_ufrag("v=0\r\nm=video 9 X 1\r\n"), "");
}

TEST(CheckAnswer, Table) {
    const std::string h264 = offer(false);
    const std::string av1 = offer(true);
    struct Case {
        const char* name;
        // A reference, so the two offers above must outlive the table. The answers are held by
        // value because each is built from temporaries.
        const std::string& offer;
        std::string answer;
        AnswerFit fit;
    };
    // Stale rows have formats or sections that do not belong to this offer, so a proper answer may
    // still follow. Refused rows do answer this offer, but with a codec, group or mid the
    // connection cannot use. For example, formats "102 97" are stale since 97 was never offered,
    // while 102 mapped to VP8 is refused. Audio may be turned down with port 0; video may not.
    const Case cases[] = {
        {"a browser's answer", h264, answer(), AnswerFit::Fits},
        {"the AV1 answer to the AV1 offer", av1, answer("vw01", true), AnswerFit::Fits},
        {"without retransmission", h264, replace(answer(), "102 96", "102"), AnswerFit::Fits},
        {"codec names in any case", h264, replace(answer(), "H264/90000", "h264/90000"), AnswerFit::Fits},
        {"audio turned down", h264, replace(answer(), "m=audio 9", "m=audio 0"), AnswerFit::Fits},
        {"audio turned down and out of the group", h264,
         replace(replace(answer(), "m=audio 9", "m=audio 0"), "video0 audio1 application2", "video0 application2"),
         AnswerFit::Fits},
        {"lines ended by line feeds alone", h264, replace(answer(), "\r\n", "\n"), AnswerFit::Fits},
        {"the groups in another order", h264,
         replace(answer(), "video0 audio1 application2", "application2 video0 audio1"), AnswerFit::Fits},
        // Written for the other codec's offer: stale, its own answer follows.
        {"the H.264 answer to the AV1 offer", av1, answer(), AnswerFit::Stale},
        {"the AV1 answer to the H.264 offer", h264, answer("vw01", true), AnswerFit::Stale},
        {"a format never offered", h264, replace(answer(), "102 96", "102 97"), AnswerFit::Stale},
        {"sections in another order", h264,
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n", AnswerFit::Stale},
        {"no media at all", h264, "v=0\r\ns=-\r\n", AnswerFit::Stale},
        // Answers this offer in a way the connection cannot carry.
        {"VP8 at the offered payload type", h264, replace(answer(), "a=rtpmap:102 H264/90000", "a=rtpmap:102 VP8/90000"),
         AnswerFit::Refused},
        {"H.264 at another clock rate", h264, replace(answer(), "H264/90000", "H264/48000"), AnswerFit::Refused},
        {"Opus as mono at a lower rate", h264, replace(answer(), "opus/48000/2", "opus/16000/1"), AnswerFit::Refused},
        {"an offered payload type without rtpmap", h264, replace(answer(), "a=rtpmap:102 H264/90000\r\n", ""),
         AnswerFit::Refused},
        {"only retransmission kept", h264,
         replace(replace(answer(), "102 96", "96"), "a=rtpmap:102 H264/90000\r\n", ""), AnswerFit::Refused},
        {"video turned down", h264, replace(answer(), "m=video 9", "m=video 0"), AnswerFit::Refused},
        {"no BUNDLE", h264, replace(answer(), "a=group:BUNDLE video0 audio1 application2\r\n", ""),
         AnswerFit::Refused},
        {"the data channel outside the group", h264,
         replace(answer(), "video0 audio1 application2", "video0 audio1"), AnswerFit::Refused},
        {"two groups", h264,
         replace(answer(), "a=group:BUNDLE video0 audio1 application2",
                 "a=group:BUNDLE video0 audio1\r\na=group:BUNDLE application2"),
         AnswerFit::Refused},
        {"the group written in a media section", h264,
         replace(replace(answer(), "a=group:BUNDLE video0 audio1 application2\r\n", ""), "a=mid:video0\r\n",
                 "a=mid:video0\r\na=group:BUNDLE video0 audio1 application2\r\n"),
         AnswerFit::Refused},
        {"other mids", h264, replace(answer(), "audio1", "a1"), AnswerFit::Refused},
        {"no mids", h264, replace(replace(replace(answer(), "a=mid:video0\r\n", ""), "a=mid:audio1\r\n", ""),
                                    "a=mid:application2\r\n", ""), AnswerFit::Refused},
        {"fewer sections than offered", h264, answer().substr(0, answer().find("m=application")),
         AnswerFit::Refused},
    };
    for (const auto& c : cases) {
        auto check = check_answer(c.offer, c.answer);
        EXPECT_EQ(check.fit, c.fit) << c.name << ": " << check.reason;
        // A reason must be given exactly when the answer does not fit, so callers can log it
        // without a further test.
        EXPECT_EQ(check.reason.empty(), c.fit == AnswerFit::Fits) << c.name;
    }
}

// The gate over a viewer's answers, step by step as they reach one session: each row is one
// answer, with the connection's state at that moment.
TEST(AnswerGate, Table) {
    const std::string h264 = offer(false);
    struct Step {
        const char* name;
        // Set by hand in each row to stand for the connection's state; nullopt means that it has
        // not taken an answer yet. The gate gets it as an argument and has to remember by itself
        // only what was noted earlier.
        std::optional<std::string> applied;  // what the current connection has taken
        std::string answer;
        AnswerAction action;
        bool new_offer = false;  // the loop built a new connection before this step
    };
    // One gate serves all rows, so their order matters and a row cannot be moved or run alone.
    AnswerGate gate;
    // Answers are told apart by their ICE fragment and not by their text: changing "o=- 77 2" to
    // "o=- 77 3" under fragment u1 is still a repeat and dropped. The broken u2 answer is refused
    // and never noted, which is why a good answer with u2 can be applied two rows later. u3 and u4
    // come back after being noted, one as applied and one as the cause of a rebuild, and both are
    // dropped.
    const Step steps[] = {
        {"the first answer", std::nullopt, answer("u1"), AnswerAction::Apply},
        {"the same again", answer("u1"), answer("u1"), AnswerAction::Drop},
        {"the same connection's answer changed", answer("u1"), replace(answer("u1"), "o=- 77 2", "o=- 77 3"),
         AnswerAction::Drop},
        {"a broken answer", answer("u1"), replace(answer("u2"), "H264/90000", "VP8/90000"), AnswerAction::Refuse},
        // A new connection of ours (a new viewer, a codec switch): the earlier answer comes back.
        {"an earlier connection's answer replayed", std::nullopt, answer("u1"), AnswerAction::Drop, true},
        {"the new connection's answer", std::nullopt, answer("u2"), AnswerAction::Apply},
        // Another new connection, and the viewer's answer to our previous offer was still on
        // its way (never applied anywhere): it fits by its payload types and is taken; the
        // viewer's real answer then finds the connection answered and asks for a fresh offer.
        {"a late answer taken", std::nullopt, answer("u3"), AnswerAction::Apply, true},
        {"the real answer", answer("u3"), answer("u4"), AnswerAction::Rebuild},
        {"the late one again after the rebuild", std::nullopt, answer("u3"), AnswerAction::Drop, true},
        {"the answer that made the rebuild", std::nullopt, answer("u4"), AnswerAction::Drop},
        {"the answer to the fresh offer", std::nullopt, answer("u5"), AnswerAction::Apply},
        {"the stale other codec", std::nullopt, answer("u6", true), AnswerAction::Drop, true},
    };
    for (const auto& s : steps) {
        // The offer is the H.264 one in every row, so the last row's AV1 answer is stale although
        // its fragment is new.
        auto decision = gate.decide(h264, s.applied, s.answer);
        EXPECT_EQ(decision.action, s.action) << s.name << ": " << decision.reason;
        // Unlike Apply, the other three actions must each explain themselves, Drop included.
        EXPECT_EQ(decision.reason.empty(), s.action == AnswerAction::Apply) << s.name;
        // decide() only gives a verdict; the caller reports what it then did. Without these two
        // notes the replay rows would find nothing to compare with.
        if (decision.action == AnswerAction::Apply) gate.note_applied(s.answer);
        if (decision.action == AnswerAction::Rebuild) gate.note_rebuilt(s.answer);
    }
}

// A viewer that keeps answering from new connections makes only a few rebuilds; a new viewer
// starts afresh.
TEST(AnswerGate, RebuildsPerViewerAreBounded) {
    const std::string h264 = offer(false);
    AnswerGate gate;
    int n = 0;
    // The counter runs on over both rounds, giving r1, r2, r3 and so on. No fragment repeats, so
    // no answer here can be dropped as a replay and only the rebuild count decides.
    auto next = [&] { return answer("r" + std::to_string(++n)); };
    // The second round passes only if new_viewer() gives back the full allowance.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < AnswerGate::kRebuildsPerViewer; ++i) {
            auto applied = next();
            // ASSERT and not EXPECT, because the steps that follow make sense only if this answer
            // was taken.
            ASSERT_EQ(gate.decide(h264, std::nullopt, applied).action, AnswerAction::Apply);
            gate.note_applied(applied);
            auto other = next();
            // A fresh fragment on a connection that is already answered asks for a rebuild. Each
            // pass uses up one of the allowed ones.
            ASSERT_EQ(gate.decide(h264, applied, other).action, AnswerAction::Rebuild) << round << " " << i;
            gate.note_rebuilt(other);
        }
        auto applied = next();
        gate.note_applied(applied);
        // The same situation as in the loop, one past the limit: the gate now refuses where it
        // asked for a rebuild before.
        EXPECT_EQ(gate.decide(h264, applied, next()).action, AnswerAction::Refuse);
        gate.new_viewer();
    }
}

}  // namespace
}  // namespace parlowind::rtc
