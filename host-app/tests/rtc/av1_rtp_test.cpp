/*
 * Checks that AV1 temporal units are split into RTP payloads and come back intact. The helpers
 * build OBUs byte by byte, packetize_av1 turns a unit into payloads with a marker flag, and
 * reassemble_av1 from the test peer's header rebuilds a unit to compare with the expected one.
 * Round trips cover content, while separate tests pin exact bytes, fragment flags and refused
 * input. The tests share no state, so their order does not matter.
 */
#include "rtc/av1_rtp.hpp"

#include <gtest/gtest.h>

#include "answerer.hpp"

namespace parlowind::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::av1_aggregation_header;
using testing::reassemble_av1;

// One OBU with its size field; `ext` adds the extension byte.
Bytes obu(uint8_t type, size_t payload_size, uint8_t fill = 0, bool ext = false) {
    Bytes out;
    out.push_back(uint8_t((type << 3) | 0x02 | (ext ? 0x04 : 0)));
    if (ext) out.push_back(0x28);  // temporal id 1, spatial id 1
    append_leb128(out, payload_size);
    // The fill wraps at 256, and the step of 7 makes neighbouring bytes differ, so a lost or
    // shifted byte shows up in the comparison.
    for (size_t i = 0; i < payload_size; ++i) out.push_back(uint8_t(fill + i * 7));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Drops the marker flags, so reassembly has to work from the payload bytes alone.
std::vector<Bytes> bytes_of(const std::vector<Av1Payload>& payloads) {
    std::vector<Bytes> out;
    for (const auto& p : payloads) out.push_back(p.bytes);
    return out;
}

TEST(Av1Rtp, Leb128) {
    struct Case {
        uint64_t value;
        Bytes encoded;
    };
    // Seven bits per byte, low group first, high bit set while more follow: 1200 is 9 * 128 + 48,
    // giving 0x30 | 0x80 = 0xb0, then 0x09. The values 127, 128 and 16384 sit at the edges where
    // the length grows.
    for (const auto& c : std::vector<Case>{{0, {0}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {1200, {0xb0, 0x09}},
                                           {16384, {0x80, 0x80, 0x01}}}) {
        Bytes out;
        append_leb128(out, c.value);
        EXPECT_EQ(out, c.encoded) << c.value;
        EXPECT_EQ(leb128_size(c.value), c.encoded.size());
    }
}

// Every stream goes through whole (delimiters and tile lists left out), each payload within
// the limit, Z and Y chained, marker only on the last payload, N only where it belongs.
TEST(Av1Rtp, StreamsRoundTripUnderTheFormatsRules) {
    const Bytes seq = obu(kAv1ObuSequenceHeader, 11, 1);
    const Bytes td = obu(kAv1ObuTemporalDelimiter, 0);
    struct Case {
        const char* name;
        Bytes unit;
        Bytes expected;  // what the receiver rebuilds
        size_t max_payload;
        size_t payloads;
        // True for units holding a sequence header; N is then expected on the first payload.
        bool new_sequence;
    };
    const Bytes small_frame = obu(kAv1ObuFrame, 300, 3);
    const Bytes big_frame = obu(kAv1ObuFrame, 5000, 9);
    const Bytes huge_frame = obu(kAv1ObuFrame, 70000, 5);
    const Bytes tiles = obu(kAv1ObuTileList, 40, 2);
    // Payload counts follow from the limit less one aggregation byte. The 70000-byte frame is
    // 70001 bytes with its header and without its size field; at 1199 per payload that takes 59.
    // In the fragment case the sequence header takes 13 bytes with its length, leaving 1186 for
    // the frame; the other 3815 bytes need four more payloads.
    const std::vector<Case> cases = {
        {"key frame: delimiter dropped, three OBUs in one payload", concat({td, seq, small_frame}),
         concat({seq, small_frame}), 1200, 1, true},
        {"inter frame fits one payload", concat({td, obu(kAv1ObuFrame, 900, 4)}), obu(kAv1ObuFrame, 900, 4), 1200, 1,
         false},
        {"fragments across payloads", concat({td, seq, big_frame}), concat({seq, big_frame}), 1200, 5, true},
        {"large OBU with two-byte sizes", concat({td, huge_frame}), huge_frame, 1200, 59, false},
        {"more than three OBUs: every element with its length",
         concat({td, obu(kAv1ObuFrameHeader, 10, 1), obu(4, 20, 2), obu(4, 30, 3), obu(4, 40, 4), obu(4, 50, 5)}),
         concat({obu(kAv1ObuFrameHeader, 10, 1), obu(4, 20, 2), obu(4, 30, 3), obu(4, 40, 4), obu(4, 50, 5)}), 1200,
         1, false},
        {"tile list dropped", concat({td, small_frame, tiles}), small_frame, 1200, 1, false},
        {"extension headers kept", concat({td, obu(kAv1ObuFrame, 2500, 6, true)}), obu(kAv1ObuFrame, 2500, 6, true),
         1200, 3, false},
        {"tiny limit", concat({seq, obu(kAv1ObuFrame, 100, 8)}), concat({seq, obu(kAv1ObuFrame, 100, 8)}), 16, 8,
         true},
        {"many small OBUs over several payloads", [] {
             Bytes u;
             // A different fill per OBU makes a swapped or repeated one visible. Each takes 52
             // bytes with its length, so 60 need 3120 bytes and three payloads.
             for (int i = 0; i < 60; ++i) u = concat({u, obu(4, 50, uint8_t(i))});
             return u;
         }(),
         [] {
             Bytes u;
             for (int i = 0; i < 60; ++i) u = concat({u, obu(4, 50, uint8_t(i))});
             return u;
         }(),
         1200, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payloads = packetize_av1(c.unit, c.max_payload);
        // A failed ASSERT leaves the whole test, so later cases do not run; the trace names the
        // case that stopped it.
        ASSERT_TRUE(payloads) << payloads.error();
        EXPECT_EQ(payloads->size(), c.payloads);
        bool previous_y = false;
        for (size_t i = 0; i < payloads->size(); ++i) {
            const auto& p = (*payloads)[i];
            ASSERT_FALSE(p.bytes.empty());
            EXPECT_LE(p.bytes.size(), c.max_payload);
            auto h = av1_aggregation_header(p.bytes[0]);
            // Z says the payload starts with the rest of an OBU, so it must equal the Y of the
            // payload before; the first has none before it and expects false.
            EXPECT_EQ(h.z, previous_y) << "payload " << i;
            EXPECT_EQ(h.n, c.new_sequence && i == 0) << "payload " << i;
            EXPECT_EQ(p.marker, i + 1 == payloads->size()) << "payload " << i;
            EXPECT_EQ(p.bytes[0] & 0x07, 0) << "reserved bits";
            previous_y = h.y;
        }
        // A set Y here would promise a continuation that never comes.
        EXPECT_FALSE(previous_y);
        auto rebuilt = reassemble_av1(bytes_of(*payloads));
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_EQ(*rebuilt, c.expected);
    }
}

// The exact bytes of a small aggregate: W = 2, the first element with its length, the last
// without, size flags cleared.
TEST(Av1Rtp, AggregateLayout) {
    Bytes unit = concat({obu(kAv1ObuTemporalDelimiter, 0), obu(kAv1ObuSequenceHeader, 2, 0x10),
                         obu(kAv1ObuFrame, 3, 0x20)});
    auto payloads = packetize_av1(unit);
    ASSERT_TRUE(payloads);
    ASSERT_EQ(payloads->size(), 1u);
    // The length 3 counts the OBU header plus two payload bytes, and clearing the size flag turns
    // 0x0a into 0x08 and 0x32 into 0x30.
    const Bytes expected = {0x28,  // Z 0, Y 0, W 2, N 1
                            3,     0x08, 0x10, 0x17,  // sequence header: length 3, header, 2 bytes
                            0x30,  0x20, 0x27, 0x2e};  // frame: header and 3 bytes, no length
    EXPECT_EQ((*payloads)[0].bytes, expected);
    EXPECT_TRUE((*payloads)[0].marker);
}

// A fragmented OBU: the first payload ends with Y, the next starts with Z and carries the rest.
TEST(Av1Rtp, FragmentHeaders) {
    auto payloads = packetize_av1(obu(kAv1ObuFrame, 2000, 1));
    ASSERT_TRUE(payloads);
    ASSERT_EQ(payloads->size(), 2u);
    auto first = av1_aggregation_header((*payloads)[0].bytes[0]);
    auto second = av1_aggregation_header((*payloads)[1].bytes[0]);
    // W is 1 because each payload holds a single element, which therefore carries no length.
    EXPECT_TRUE(!first.z && first.y && first.w == 1);
    EXPECT_TRUE(second.z && !second.y && second.w == 1);
    EXPECT_EQ((*payloads)[0].bytes.size(), kAv1MaxPayload);
    EXPECT_FALSE((*payloads)[0].marker);
    EXPECT_TRUE((*payloads)[1].marker);
}

TEST(Av1Rtp, BrokenUnitsAreRefused) {
    struct Case {
        const char* name;
        Bytes unit;
    };
    // 0x32 is a frame header with the size flag: the first case claims 10 bytes but has 2, and the
    // last has continuation bits with no final byte. 0xb2 adds the top bit, and 0x36 announces an
    // extension byte that is absent.
    for (const auto& c : std::vector<Case>{
             {"size beyond the end", {0x32, 10, 1, 2}},
             {"forbidden bit", {0xb2, 0}},
             {"cut extension header", {0x36}},
             {"size field never ends", {0x32, 0x80, 0x80}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(packetize_av1(c.unit));
    }
    // A unit with nothing to send is a success with no payloads, not an error.
    auto none = packetize_av1(obu(kAv1ObuTemporalDelimiter, 0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// An OBU without a size field runs to the end of the unit.
TEST(Av1Rtp, LastObuWithoutSizeField) {
    Bytes unit = {0x30, 1, 2, 3, 4};  // frame OBU, no size field
    auto payloads = packetize_av1(unit);
    ASSERT_TRUE(payloads);
    auto rebuilt = reassemble_av1(bytes_of(*payloads));
    ASSERT_TRUE(rebuilt);
    // Reassembly writes the size field back, so 0x30 returns as 0x32 followed by the length 4.
    EXPECT_EQ(*rebuilt, (Bytes{0x32, 4, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace parlowind::rtc
