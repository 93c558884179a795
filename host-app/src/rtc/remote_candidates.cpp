/*
 * Picks the address field out of an ICE candidate line and decides from the line's count, length
 * and address whether to take it.
 */
#include "rtc/remote_candidates.hpp"

#include <cctype>

namespace parlowind::rtc {

std::string_view candidate_address(std::string_view candidate) {
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
    std::size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        while (at < candidate.size() && candidate[at] == ' ') ++at;
        // With too few fields `at` stops at the end, so the substr below yields an empty view.
        std::size_t end = candidate.find(' ', at);
        if (end == std::string_view::npos) end = candidate.size();
        if (field == 4) return candidate.substr(at, end - at);
        at = end;
    }
    return {};
}

namespace {

bool ends_with_local(std::string_view address) {
    constexpr std::string_view kSuffix = ".local";
    // A bare ".local" has no name before the suffix and does not match.
    if (address.size() <= kSuffix.size()) return false;
    auto tail = address.substr(address.size() - kSuffix.size());
    for (std::size_t i = 0; i < kSuffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) != kSuffix[i]) return false;
    }
    return true;
}

}  // namespace

CandidateVerdict screen_candidate(std::string_view candidate, std::size_t earlier) {
    if (candidate.empty()) return CandidateVerdict::Take;
    // With 199 earlier candidates this one may still pass, with 200 it may not; the empty one has
    // already passed.
    if (earlier >= kMaxCandidatesPerPeer) return CandidateVerdict::OverCount;
    if (candidate.size() > kMaxCandidateLength) return CandidateVerdict::TooLong;
    if (ends_with_local(candidate_address(candidate))) return CandidateVerdict::MdnsName;
    return CandidateVerdict::Take;
}

}  // namespace parlowind::rtc
