#pragma once
// AV1 over RTP: one temporal unit (OBUs in the low-overhead format, each with its size field,
// as the encoder writes them) cut into RTP payloads. Each payload starts with the
// aggregation header (Z: first element continues an OBU, Y: last element goes on in the next
// payload, W: element count when the last element has no length field, N: first payload of
// a new coded video sequence), followed by OBU elements without their own size fields.
// Temporal delimiters and tile lists are not sent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace parlowind::rtc {

// Payload bytes per packet, leaving room for the RTP header, its extensions and SRTP.
inline constexpr size_t kAv1MaxPayload = 1200;

inline constexpr uint8_t kAv1ObuSequenceHeader = 1;
inline constexpr uint8_t kAv1ObuTemporalDelimiter = 2;
inline constexpr uint8_t kAv1ObuFrameHeader = 3;
inline constexpr uint8_t kAv1ObuFrame = 6;
inline constexpr uint8_t kAv1ObuTileList = 8;

struct Av1Payload {
    std::vector<uint8_t> bytes;  // aggregation header and OBU elements
    bool marker = false;         // last payload of the temporal unit
};

// One OBU of a temporal unit: header (1 or 2 bytes) and payload, size field left out.
struct Av1Obu {
    uint8_t type = 0;
    std::span<const uint8_t> header;
    std::span<const uint8_t> payload;
};

// Splits a temporal unit into its OBUs; an error for a truncated or malformed one.
Result<std::vector<Av1Obu>> split_av1_obus(std::span<const uint8_t> temporal_unit);

// The payloads of one temporal unit. An empty unit (or one of delimiters only) gives none.
Result<std::vector<Av1Payload>> packetize_av1(std::span<const uint8_t> temporal_unit,
                                              size_t max_payload = kAv1MaxPayload);

// LEB128 as AV1 uses it (at most 8 bytes, 56 bits).
void append_leb128(std::vector<uint8_t>& out, uint64_t value);
size_t leb128_size(uint64_t value);

}  // namespace parlowind::rtc
