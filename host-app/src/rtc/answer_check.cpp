/*
 * Parses an SDP offer and answer into outlines, compares them section by section, and decides what
 * becomes of the answer. The comparison goes by position and by payload type text, and tells an
 * answer meant for another offer from one that cannot work with this one. AnswerGate adds memory
 * across connections: decide() reads the remembered ICE fragments and the rebuild count but
 * changes neither. The caller therefore has to report the outcome through note_applied() or
 * note_rebuilt(), or later decisions rest on old state.
 */
#include "rtc/answer_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii_text.hpp"

namespace parlowind::rtc {

namespace {

// Words separated by blanks.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t space = text.find(' ');
        std::string_view word = text.substr(0, space);
        // A blank at the very end is fine: space + 1 then equals the size, and substr gives an
        // empty view.
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (!word.empty()) out.emplace_back(word);
    }
    return out;
}

// "H264/90000" and "h264/90000/1" name the same codec; channels count only where both give them.
bool same_codec(std::string_view offered, std::string_view answered) {
    auto a = ascii_lower(offered), b = ascii_lower(answered);
    if (a == b) return true;
    // Only a "/1" ending is dropped, so "pcmu/8000" equals "pcmu/8000/1".
    auto strip_one = [](const std::string& s) { return s.ends_with("/1") ? s.substr(0, s.size() - 2) : s; };
    return strip_one(a) == strip_one(b);
}

// Formats that only repair or protect another one; a section of only these carries nothing.
bool is_repair(std::string_view codec) {
    auto name = ascii_lower(codec.substr(0, codec.find('/')));
    return name == "rtx" || name == "red" || name == "ulpfec" || name == "flexfec-03";
}

bool is_dynamic(const std::string& format) {
    // The digit and length tests come first so that std::stoi cannot throw: it sees at most "999".
    // Dynamic RTP payload types start at 96, so "96" passes and "0" does not.
    return !format.empty() && std::all_of(format.begin(), format.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           format.size() <= 3 && std::stoi(format) >= 96;
}

}  // namespace

SdpOutline sdp_outline(std::string_view sdp) {
    SdpOutline out;
    while (!sdp.empty()) {
        size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Taken anew for each line, because push_back may move the sections. Null means no "m="
        // line has come yet, so the attribute belongs to the session.
        SdpMediaSection* media = out.media.empty() ? nullptr : &out.media.back();
        if (line.starts_with("m=")) {
            auto fields = words(line.substr(2));
            SdpMediaSection section;
            if (!fields.empty()) section.kind = fields[0];
            if (fields.size() > 1) section.port = fields[1];
            // In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" field 2 is the protocol, which is skipped;
            // the formats become "96" and "97".
            for (size_t i = 3; i < fields.size(); ++i) section.formats.push_back(fields[i]);
            out.media.push_back(std::move(section));
        } else if (line.starts_with("a=group:BUNDLE")) {
            if (!media) out.bundle_groups.push_back(words(line.substr(14)));
        } else if (line.starts_with("a=ice-ufrag:")) {
            std::string ufrag(line.substr(12));
            if (media) {
                media->ice_ufrag = std::move(ufrag);
            } else {
                out.ice_ufrag = std::move(ufrag);
            }
        } else if (media && line.starts_with("a=mid:")) {
            media->mid = std::string(line.substr(6));
        } else if (media && line.starts_with("a=rtpmap:")) {
            auto fields = words(line.substr(9));
            // emplace keeps the first mapping when a payload type is listed twice.
            if (fields.size() >= 2) media->rtpmap.emplace(fields[0], fields[1]);
        }
    }
    return out;
}

namespace {

// An empty result means the connection cannot be told apart from others; known() is false for it.
std::string ice_ufrag_of(const SdpOutline& outline) {
    if (outline.ice_ufrag) return *outline.ice_ufrag;
    if (!outline.media.empty() && outline.media.front().ice_ufrag) return *outline.media.front().ice_ufrag;
    return {};
}

bool fits(const SdpOutline& offer, const SdpOutline& answer) {
    const auto& offered = offer.media;
    const auto& answered = answer.media;
    // The size test also keeps offered[i] in range below. Fewer sections still pass, so that
    // check() can refuse them with a count instead of calling them stale.
    if (answered.empty() || answered.size() > offered.size()) return false;
    for (size_t i = 0; i < answered.size(); ++i) {
        if (answered[i].kind != offered[i].kind) return false;
        for (const auto& format : answered[i].formats) {
            const auto& allowed = offered[i].formats;
            if (std::find(allowed.begin(), allowed.end(), format) == allowed.end()) return false;
        }
    }
    return true;
}

AnswerCheck check(const SdpOutline& offer, const SdpOutline& answer) {
    // This has to come first: decide() drops a stale answer but refuses one that fails the tests
    // below, so an answer to an earlier offer must not reach them.
    if (!fits(offer, answer)) {
        return {AnswerFit::Stale, "its media sections or formats are not those of the current offer"};
    }
    auto refused = [](std::string reason) { return AnswerCheck{AnswerFit::Refused, std::move(reason)}; };
    if (answer.media.size() != offer.media.size()) {
        return refused(fmt::format("{} media sections for the {} offered", answer.media.size(), offer.media.size()));
    }
    std::vector<std::string> accepted;
    for (size_t i = 0; i < answer.media.size(); ++i) {
        const auto& o = offer.media[i];
        const auto& a = answer.media[i];
        if (a.mid != o.mid) {
            return refused(fmt::format("media section {} has mid \"{}\", the offer's is \"{}\"", i,
                                       a.mid.value_or(""), o.mid.value_or("")));
        }
        if (a.port == "0") {
            if (a.kind == "video") return refused("the video section is turned down");
            // An audio or data section may be turned down; it then needs neither codecs nor a
            // place in the BUNDLE group.
            continue;
        }
        // A missing mid goes in as an empty string, which no group holds because words() drops
        // empty words, so such an answer fails the BUNDLE test.
        accepted.push_back(a.mid.value_or(""));
        if (a.kind == "application") continue;
        bool carries = false;
        for (const auto& format : a.formats) {
            auto offered = o.rtpmap.find(format);
            auto answered = a.rtpmap.find(format);
            if (answered == a.rtpmap.end()) {
                // Static types such as 0 may go without an rtpmap, since RTP fixes their codec.
                if (is_dynamic(format)) return refused(fmt::format("payload type {} has no rtpmap", format));
                continue;
            }
            if (offered != o.rtpmap.end() && !same_codec(offered->second, answered->second)) {
                return refused(fmt::format("payload type {} is {} in the answer, {} in the offer", format,
                                           answered->second, offered->second));
            }
            // One media codec is enough: H264 with rtx passes, rtx alone does not.
            carries |= offered != o.rtpmap.end() && !is_repair(offered->second);
        }
        if (!carries) return refused(fmt::format("the {} section keeps none of the offered codecs", a.kind));
    }
    // The engine sends everything over one transport: a section outside the group breaks
    // its media path.
    bool bundled = std::any_of(answer.bundle_groups.begin(), answer.bundle_groups.end(), [&](const auto& group) {
        // A single group must hold them all: with mids "0" and "1" accepted, the separate groups
        // {0} and {1} fail, while {0, 1, 2} passes.
        return std::all_of(accepted.begin(), accepted.end(), [&](const std::string& mid) {
            return std::find(group.begin(), group.end(), mid) != group.end();
        });
    });
    if (!bundled) return refused("its accepted media sections are not in one BUNDLE group");
    return {};
}

}  // namespace

std::string sdp_ice_ufrag(std::string_view sdp) { return ice_ufrag_of(sdp_outline(sdp)); }

bool answer_fits_offer(std::string_view offer, std::string_view answer) {
    return fits(sdp_outline(offer), sdp_outline(answer));
}

AnswerCheck check_answer(std::string_view offer, std::string_view answer) {
    return check(sdp_outline(offer), sdp_outline(answer));
}

bool AnswerGate::known(const std::string& ufrag) const {
    return !ufrag.empty() && std::find(ufrags_.begin(), ufrags_.end(), ufrag) != ufrags_.end();
}

void AnswerGate::remember(std::string ufrag) {
    if (ufrag.empty() || known(ufrag)) return;
    // A fragment already held is not moved to the back, so eviction follows the order of first
    // sighting: the 33rd pushes out the 1st.
    ufrags_.push_back(std::move(ufrag));
    while (ufrags_.size() > kKnownUfrags) ufrags_.pop_front();
}

void AnswerGate::note_applied(std::string_view answer) { remember(sdp_ice_ufrag(answer)); }

void AnswerGate::note_rebuilt(std::string_view answer) {
    remember(sdp_ice_ufrag(answer));
    ++rebuilds_;
}

AnswerDecision AnswerGate::decide(std::string_view offer, const std::optional<std::string>& applied,
                                  std::string_view answer) const {
    auto outline = sdp_outline(answer);
    auto verdict = check(sdp_outline(offer), outline);
    if (verdict.fit == AnswerFit::Stale) return {AnswerAction::Drop, "an answer to an earlier offer: " + verdict.reason};
    if (verdict.fit == AnswerFit::Refused) return {AnswerAction::Refuse, verdict.reason};
    auto ufrag = ice_ufrag_of(outline);
    if (applied) {
        // Comparing the whole text also catches a repeated answer that has no fragment.
        if (*applied == answer || (!ufrag.empty() && ufrag == sdp_ice_ufrag(*applied))) {
            return {AnswerAction::Drop, "the connection has this viewer connection's answer already"};
        }
    }
    // After a rebuild, the fragment kept by note_rebuilt() makes a repeat of the same answer end
    // here instead of causing another rebuild.
    if (known(ufrag)) return {AnswerAction::Drop, "an answer from a viewer connection that answered an earlier offer"};
    if (!applied) return {};
    // The viewer has a newer connection than the one whose answer was applied (an answer of
    // its previous one came late): only a fresh offer lets the two sides meet again.
    if (rebuilds_ >= kRebuildsPerViewer) return {AnswerAction::Refuse, "the viewer keeps answering from new connections"};
    return {AnswerAction::Rebuild, "the connection took an answer the viewer has replaced since"};
}

}  // namespace parlowind::rtc
