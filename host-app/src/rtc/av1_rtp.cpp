#include "rtc/av1_rtp.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace parlowind::rtc {

namespace {

struct Leb {
    uint64_t value = 0;
    size_t length = 0;
};

std::optional<Leb> read_leb128(std::span<const uint8_t> bytes) {
    Leb out;
    for (size_t i = 0; i < 8 && i < bytes.size(); ++i) {
        out.value |= uint64_t(bytes[i] & 0x7f) << (7 * i);
        if (!(bytes[i] & 0x80)) {
            out.length = i + 1;
            return out;
        }
    }
    return std::nullopt;
}

// One OBU element inside a payload: a whole OBU or a piece of one.
struct Element {
    std::span<const uint8_t> head;  // OBU header with the size flag cleared (empty for a continuation)
    std::span<const uint8_t> body;
    size_t size() const { return head.size() + body.size(); }
};

class PayloadBuilder {
public:
    PayloadBuilder(size_t max_payload, std::vector<Av1Payload>& out) : max_(max_payload), out_(out) {}

    // Bytes the payload would take with these elements.
    static size_t size_of(const std::vector<Element>& elements) {
        size_t total = 1;
        for (size_t i = 0; i < elements.size(); ++i) {
            bool last = i + 1 == elements.size();
            total += elements[i].size();
            // Up to three elements the last one goes without a length field (W = count).
            if (!last || elements.size() > 3) total += leb128_size(elements[i].size());
        }
        return total;
    }

    // Adds what fits of the OBU, flushing full payloads; the OBU always ends up whole.
    void add_obu(std::span<const uint8_t> head, std::span<const uint8_t> body) {
        bool first_piece = true;
        while (true) {
            Element whole{first_piece ? head : std::span<const uint8_t>{}, body};
            elements_.push_back(whole);
            if (size_of(elements_) <= max_) return;  // the rest of the OBU fits
            elements_.pop_back();
            // Fragment: the largest piece that still fits as the payload's last element.
            size_t head_size = first_piece ? head.size() : 0;
            size_t piece = fitting_piece();
            // A piece should carry at least one byte of the OBU's body; else start a new payload.
            if (piece <= head_size && !elements_.empty()) {
                flush(false);
                continue;
            }
            piece = std::max(piece, head_size + 1);
            size_t body_part = piece - head_size;
            elements_.push_back(Element{first_piece ? head : std::span<const uint8_t>{}, body.first(body_part)});
            body = body.subspan(body_part);
            first_piece = false;
            flush(true);
        }
    }

    void finish() {
        if (!elements_.empty()) flush(false);
        if (!out_.empty()) out_.back().marker = true;
    }

    void set_new_sequence() { new_sequence_ = true; }

private:
    // The largest element that still fits as the payload's last one.
    size_t fitting_piece() const {
        auto candidate = elements_;
        candidate.push_back(Element{});
        size_t fixed = size_of(candidate);  // with an empty last element
        if (candidate.size() <= 3) return fixed < max_ ? max_ - fixed : 0;
        fixed -= 1;  // the empty element's one-byte length field
        if (fixed + 2 > max_) return 0;
        size_t piece = max_ - fixed - 1;
        while (piece > 0 && piece + leb128_size(piece) > max_ - fixed) --piece;
        return piece;
    }

    void flush(bool continues) {
        Av1Payload p;
        size_t count = elements_.size();
        uint8_t header = 0;
        if (continues_from_last_) header |= 0x80;  // Z
        if (continues) header |= 0x40;             // Y
        if (count <= 3) header |= uint8_t(count << 4);
        if (new_sequence_ && out_.empty()) header |= 0x08;  // N
        p.bytes.reserve(size_of(elements_));
        p.bytes.push_back(header);
        for (size_t i = 0; i < count; ++i) {
            const auto& e = elements_[i];
            if (i + 1 < count || count > 3) append_leb128(p.bytes, e.size());
            p.bytes.insert(p.bytes.end(), e.head.begin(), e.head.end());
            p.bytes.insert(p.bytes.end(), e.body.begin(), e.body.end());
        }
        out_.push_back(std::move(p));
        elements_.clear();
        continues_from_last_ = continues;
    }

    size_t max_;
    std::vector<Av1Payload>& out_;
    std::vector<Element> elements_;
    bool continues_from_last_ = false;
    bool new_sequence_ = false;
};

}  // namespace

size_t leb128_size(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

void append_leb128(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(uint8_t(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(uint8_t(value));
}

Result<std::vector<Av1Obu>> split_av1_obus(std::span<const uint8_t> tu) {
    std::vector<Av1Obu> obus;
    size_t at = 0;
    while (at < tu.size()) {
        uint8_t h = tu[at];
        if (h & 0x80) return make_error(fmt::format("AV1: forbidden bit set in the OBU at byte {}", at));
        bool has_extension = h & 0x04;
        bool has_size = h & 0x02;
        size_t header_size = has_extension ? 2 : 1;
        if (at + header_size > tu.size()) return make_error(fmt::format("AV1: OBU header cut at byte {}", at));
        size_t payload_at = at + header_size;
        size_t payload_size = tu.size() - payload_at;  // without a size field the OBU runs to the end
        if (has_size) {
            auto leb = read_leb128(tu.subspan(payload_at));
            if (!leb) return make_error(fmt::format("AV1: bad OBU size field at byte {}", payload_at));
            payload_at += leb->length;
            if (leb->value > tu.size() - payload_at) {
                return make_error(fmt::format("AV1: OBU at byte {} claims {} bytes, {} left", at, leb->value,
                                              tu.size() - payload_at));
            }
            payload_size = size_t(leb->value);
        }
        obus.push_back(Av1Obu{uint8_t((h >> 3) & 0x0f), tu.subspan(at, header_size), tu.subspan(payload_at, payload_size)});
        at = payload_at + payload_size;
    }
    return obus;
}

Result<std::vector<Av1Payload>> packetize_av1(std::span<const uint8_t> temporal_unit, size_t max_payload) {
    auto obus = split_av1_obus(temporal_unit);
    if (!obus) return make_error(obus.error());
    std::vector<Av1Payload> out;
    PayloadBuilder builder(std::max<size_t>(max_payload, 4), out);
    // A sequence header in the unit means a key frame that starts a coded video sequence.
    for (const auto& obu : *obus) {
        if (obu.type == kAv1ObuSequenceHeader) builder.set_new_sequence();
    }
    // Headers with the size flag cleared live here while the payloads are built.
    std::vector<std::array<uint8_t, 2>> headers(obus->size());
    for (size_t i = 0; i < obus->size(); ++i) {
        const auto& obu = (*obus)[i];
        if (obu.type == kAv1ObuTemporalDelimiter || obu.type == kAv1ObuTileList) continue;
        std::copy(obu.header.begin(), obu.header.end(), headers[i].begin());
        headers[i][0] &= uint8_t(~0x02);
        builder.add_obu(std::span<const uint8_t>(headers[i].data(), obu.header.size()), obu.payload);
    }
    builder.finish();
    return out;
}

}  // namespace parlowind::rtc
