#pragma once
// Which of a viewer's ICE candidates reach the engine. Candidates may come before the answer,
// and the engine keeps those until the viewer leaves, so what one viewer can make the host
// hold is bounded here.

#include <cstddef>
#include <string_view>

namespace parlowind::rtc {

// Longer than any real candidate line (a few hundred bytes at most).
inline constexpr std::size_t kMaxCandidateLength = 1024;
// Far more than a real viewer gathers (a few per network interface and server).
inline constexpr std::size_t kMaxCandidatesPerPeer = 200;

enum class CandidateVerdict {
    Take,
    TooLong,    // longer than kMaxCandidateLength
    OverCount,  // kMaxCandidatesPerPeer already came from this viewer
    MdnsName,   // the address is an mDNS ".local" name: nothing here resolves those
};

// `earlier` is how many candidates this viewer sent before this one, taken or not. The empty
// candidate (end of candidates) is always taken.
CandidateVerdict screen_candidate(std::string_view candidate, std::size_t earlier);

// The connection address of a "candidate:" line (its fifth field), empty if it has none.
std::string_view candidate_address(std::string_view candidate);

}  // namespace parlowind::rtc
