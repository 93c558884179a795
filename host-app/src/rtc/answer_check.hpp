#pragma once
// Whether the viewer's answer fits the offer of the current connection, and what the session
// loop does with one that does not. The engine applies any answer it can parse: one written
// for an earlier connection, one that puts another codec at an offered payload type, or one
// without BUNDLE would give a connection that looks up and carries nothing (or breaks the
// engine's media path), so such answers are told apart before they are applied.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowind::rtc {

// The parts of a session description the check reads.
struct SdpMediaSection {
    std::string kind;                  // "video", "audio", "application"
    std::string port;                  // "0": turned down
    std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
    std::optional<std::string> mid;
    std::map<std::string, std::string> rtpmap;  // payload type -> "H264/90000", "opus/48000/2"
    std::optional<std::string> ice_ufrag;
};
struct SdpOutline {
    std::vector<std::vector<std::string>> bundle_groups;  // the mids of each "a=group:BUNDLE"
    std::optional<std::string> ice_ufrag;                 // session level
    std::vector<SdpMediaSection> media;
};
SdpOutline sdp_outline(std::string_view sdp);

// The viewer's ICE user fragment: the session-level one, else the first media section's;
// empty when there is none. It names the viewer's connection that wrote the answer.
std::string sdp_ice_ufrag(std::string_view sdp);

// Whether `answer` can answer `offer`: as many media sections or fewer, each of the same kind
// as the offer's and naming only formats (payload types) that the offer's section named. An
// answer the viewer wrote to an earlier offer of ours (sent before our new one reached it,
// after a codec switch) does not fit the new one.
bool answer_fits_offer(std::string_view offer, std::string_view answer);

enum class AnswerFit {
    Fits,
    Stale,    // written for another offer of ours (its formats are not this offer's)
    Refused,  // answers this offer in a way the connection cannot carry
};
struct AnswerCheck {
    AnswerFit fit = AnswerFit::Fits;
    std::string reason;  // empty when it fits
};

// Beyond answer_fits_offer: as many media sections as offered, with the offer's mids in its
// order; every section the answer accepts in one BUNDLE group; the video section accepted;
// each accepted payload type with the codec name and clock rate the offer gave it, and at
// least one of the offered media codecs (not only retransmission) in each accepted section.
AnswerCheck check_answer(std::string_view offer, std::string_view answer);

// What the session loop does with an answer for its current connection.
enum class AnswerAction {
    Apply,
    Drop,     // stale or repeated: a debug line, the connection waits for the right one
    Refuse,   // the viewer's answer cannot work: the connection is closed with an error
    Rebuild,  // the connection took an answer that was not the viewer's last: a fresh offer
};
struct AnswerDecision {
    AnswerAction action = AnswerAction::Apply;
    std::string reason;
};

// Remembers which of the viewer's connections (by ICE user fragment) have answered an earlier
// connection of ours. A viewer closes its connection on every new offer, so an answer from
// one of those is stale even where its payload types fit.
class AnswerGate {
public:
    // How many answer-made rebuilds one viewer gets before such an answer is refused.
    static constexpr int kRebuildsPerViewer = 3;

    // `offer`: the current connection's local description; `applied`: the answer it already
    // took, if any.
    AnswerDecision decide(std::string_view offer, const std::optional<std::string>& applied,
                          std::string_view answer) const;
    // Notes an answer the loop applied, or one that made it rebuild the connection.
    void note_applied(std::string_view answer);
    void note_rebuilt(std::string_view answer);
    // A new viewer: its rebuilds start from zero (the fragments stay known).
    void new_viewer() { rebuilds_ = 0; }

private:
    static constexpr std::size_t kKnownUfrags = 32;
    bool known(const std::string& ufrag) const;
    void remember(std::string ufrag);

    std::deque<std::string> ufrags_;
    int rebuilds_ = 0;
};

}  // namespace parlowind::rtc
