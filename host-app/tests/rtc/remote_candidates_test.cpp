/*
 * Checks the screening of remote ICE candidates. From the candidate text and the number of earlier
 * ones, screen_candidate gives a verdict: take it, or refuse it for its length, the count or an
 * mDNS name. The second test covers candidate_address, which picks the address out of the same
 * text.
 */
#include "rtc/remote_candidates.hpp"

#include <string>

#include <gtest/gtest.h>

namespace parlowind::rtc {
namespace {

const std::string kHost = "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0";
const std::string kMdns =
    "candidate:3 1 udp 2122260223 4b1a2c3d-1111-2222-3333-444455556666.local 54321 typ host generation 0";

// Fills a valid candidate up to an exact length. The size must be at least that of the unpadded
// text, or resize would cut the candidate itself.
std::string padded(std::size_t size) {
    std::string out = kHost + " ufrag ";
    out.resize(size, 'x');
    return out;
}

TEST(RemoteCandidates, ScreeningTable) {
    struct Row {
        const char* what;
        std::string candidate;
        std::size_t earlier;
        CandidateVerdict verdict;
    };
    // The length limit is inclusive, while the count compares the number of earlier candidates:
    // with kMaxCandidatesPerPeer - 1 before it one more is taken, with kMaxCandidatesPerPeer it is
    // refused. The empty end marker is exempt from the count. An mDNS name is told by its ending
    // in any letter case, so "local.example" passes.
    const Row rows[] = {
        {"an IPv4 host candidate", kHost, 0, CandidateVerdict::Take},
        {"an IPv6 host candidate", "candidate:2 1 udp 2122262783 2001:db8::7 50000 typ host", 5, CandidateVerdict::Take},
        {"a server-reflexive candidate",
         "candidate:4 1 udp 1686052607 203.0.113.9 61000 typ srflx raddr 0.0.0.0 rport 0", 1, CandidateVerdict::Take},
        {"a relay candidate", "candidate:5 1 udp 41885439 198.51.100.3 3478 typ relay raddr 203.0.113.9 rport 61000",
         2, CandidateVerdict::Take},
        {"an mDNS name", kMdns, 0, CandidateVerdict::MdnsName},
        {"an mDNS name in capitals", "candidate:3 1 udp 2122260223 AB-CD.LOCAL 54321 typ host", 0,
         CandidateVerdict::MdnsName},
        {"a name that only contains local", "candidate:3 1 udp 2122260223 local.example 54321 typ host", 0,
         CandidateVerdict::Take},
        {"exactly the length limit", padded(kMaxCandidateLength), 0, CandidateVerdict::Take},
        {"one byte past the length limit", padded(kMaxCandidateLength + 1), 0, CandidateVerdict::TooLong},
        {"200 KB", padded(200 * 1024), 0, CandidateVerdict::TooLong},
        {"the last one under the count", kHost, kMaxCandidatesPerPeer - 1, CandidateVerdict::Take},
        {"the first one past the count", kHost, kMaxCandidatesPerPeer, CandidateVerdict::OverCount},
        {"far past the count", kHost, 100000, CandidateVerdict::OverCount},
        {"end of candidates, even past the count", "", kMaxCandidatesPerPeer + 5, CandidateVerdict::Take},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(screen_candidate(row.candidate, row.earlier), row.verdict) << row.what;
    }
}

TEST(RemoteCandidates, AddressIsTheFifthField) {
    // Fields are separated by blanks: foundation, component, transport, priority, then the
    // address. A text with fewer than five gives an empty result.
    EXPECT_EQ(candidate_address(kHost), "192.168.1.20");
    EXPECT_EQ(candidate_address(kMdns), "4b1a2c3d-1111-2222-3333-444455556666.local");
    EXPECT_EQ(candidate_address("candidate:1 1 udp"), "");
    EXPECT_EQ(candidate_address(""), "");
}

}  // namespace
}  // namespace parlowind::rtc
