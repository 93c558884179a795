// inspect_text: one pass over a text that checks it is JSON and reads the top-level "type"
// and "pin" strings, without building anything. Every relayed host text goes through it,
// so it neither allocates nor copies unless one of those two members is present.
//
// What counts as JSON: the grammar of RFC 8259 over well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF), a leading UTF-8 byte order mark skipped, escapes
// \uD800..\uDBFF only as the first half of a pair, numbers only when finite as a double,
// at most kMaxJsonDepth nested containers, and nothing but whitespace after the value.

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signaling/messages.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parlowind::signaling {
namespace {

using Byte = unsigned char;

enum class Member { None, Type, Pin };

bool is_space(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(Byte c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (the caller made sure they are there), or -1.
int read_hex4(const Byte* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The value of a string's body that the scanner has already checked.
std::string decode_string(const Byte* p, const Byte* end) {
    std::string out;
    out.reserve(std::size_t(end - p));
    while (p < end) {
        if (*p != '\\') {
            out.push_back(char(*p++));
            continue;
        }
        const Byte e = p[1];
        p += 2;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = std::uint32_t(read_hex4(p));
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const std::uint32_t low = std::uint32_t(read_hex4(p + 2));
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: out.push_back(char(e)); break;  // " \ /
        }
    }
    return out;
}

// Whether a number's text is finite as a double. Below 10^308 it is, whatever the digits;
// only the rare longer ones are converted to find out.
bool finite_number(const Byte* begin, const Byte* end, std::size_t int_digits, bool exp_negative, std::uint64_t exp) {
    if (exp_negative || int_digits + exp <= 308) return true;
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const std::string text(reinterpret_cast<const char*>(begin), std::size_t(end - begin));
    return std::isfinite(strtod_l(text.c_str(), nullptr, c_locale));
}

class Scanner {
public:
    Scanner(const Byte* p, const Byte* end) : p_(p), end_(end) {}

    bool run(TextInfo& info);

private:
    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }
    bool at(Byte c) const { return p_ < end_ && *p_ == c; }

    // A string from its opening quote; [body, body_end) is what lies between the quotes.
    bool string(const Byte*& body, const Byte*& body_end, bool& escaped);
    bool number();
    bool literal(const char* word, std::size_t n);

    const Byte* p_;
    const Byte* end_;
};

bool Scanner::string(const Byte*& body, const Byte*& body_end, bool& escaped) {
    ++p_;  // the quote
    body = p_;
    escaped = false;
    for (;;) {
#if defined(__SSE2__)
        // Sixteen plain bytes at a time: printable ASCII other than '"' and '\'. The signed
        // compare catches control characters and every byte from 0x80 alike.
        while (end_ - p_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
            const int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                p_ += __builtin_ctz(unsigned(mask));
                break;
            }
            p_ += 16;
        }
#endif
        if (p_ >= end_) return false;
        const Byte c = *p_;
        if (c == '"') {
            body_end = p_++;
            return true;
        }
        if (c == '\\') {
            escaped = true;
            if (end_ - p_ < 2) return false;
            const Byte e = p_[1];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                p_ += 2;
                continue;
            }
            if (e != 'u' || end_ - p_ < 6) return false;
            const int unit = read_hex4(p_ + 2);
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
            p_ += 6;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // Only as the first half of a pair.
                if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                const int low = read_hex4(p_ + 2);
                if (low < 0xDC00 || low > 0xDFFF) return false;
                p_ += 6;
            }
            continue;
        }
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++p_;
            continue;
        }
        // Well-formed UTF-8: the second byte's range depends on the first.
        std::size_t n;
        Byte lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (std::size_t(end_ - p_) < n) return false;
        if (p_[1] < lo || p_[1] > hi) return false;
        for (std::size_t i = 2; i < n; ++i)
            if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
        p_ += n;
    }
}

bool Scanner::number() {
    const Byte* begin = p_;
    if (at('-')) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    std::size_t int_digits = 0;  // significant ones
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++int_digits;
    }
    if (at('.')) {
        ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool exp_negative = false;
    std::uint64_t exp = 0;
    if (at('e') || at('E')) {
        ++p_;
        if (at('+') || at('-')) exp_negative = *p_++ == '-';
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            exp = std::min<std::uint64_t>(exp * 10 + (*p_ - '0'), 1'000'000);
            ++p_;
        }
    }
    return finite_number(begin, p_, int_digits, exp_negative, exp);
}

bool Scanner::literal(const char* word, std::size_t n) {
    if (std::size_t(end_ - p_) < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (p_[i] != Byte(word[i])) return false;
    p_ += n;
    return true;
}

bool Scanner::run(TextInfo& info) {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;

    bool is_object[kMaxJsonDepth];  // per open container
    std::size_t depth = 0;
    bool top_object = false;
    Member pending = Member::None;  // the top-level member whose value comes next

    // A value is expected.
value:
    skip_space();
    if (p_ >= end_) return false;
    {
        const Member member = depth == 1 ? pending : Member::None;
        pending = Member::None;
        switch (*p_) {
            case '{':
            case '[': {
                if (depth == kMaxJsonDepth) return false;
                const bool object = *p_ == '{';
                if (depth == 0) top_object = object;
                is_object[depth++] = object;
                ++p_;
                skip_space();
                if (at(object ? '}' : ']')) {
                    ++p_;
                    --depth;
                    goto after_value;
                }
                if (object) goto key;
                goto value;
            }
            case '"': {
                const Byte *body, *body_end;
                bool escaped;
                if (!string(body, body_end, escaped)) return false;
                if (member == Member::Type) info.type = decode_string(body, body_end);
                if (member == Member::Pin) info.pin = decode_string(body, body_end);
                goto after_value;
            }
            case 't':
                if (!literal("true", 4)) return false;
                goto after_value;
            case 'f':
                if (!literal("false", 5)) return false;
                goto after_value;
            case 'n':
                if (!literal("null", 4)) return false;
                goto after_value;
            default:
                if (!number()) return false;
                goto after_value;
        }
    }

    // An object's member name is expected.
key:
    skip_space();
    if (!at('"')) return false;
    {
        const Byte *body, *body_end;
        bool escaped;
        if (!string(body, body_end, escaped)) return false;
        if (depth == 1) {
            // A member given twice counts by its last value: forget the earlier one.
            const std::string decoded = escaped ? decode_string(body, body_end) : std::string();
            const std::string_view name = escaped ? std::string_view(decoded)
                                                  : std::string_view(reinterpret_cast<const char*>(body),
                                                                     std::size_t(body_end - body));
            if (name == "type") {
                pending = Member::Type;
                info.type.reset();
            } else if (name == "pin") {
                pending = Member::Pin;
                info.pin.reset();
            }
        }
    }
    skip_space();
    if (!at(':')) return false;
    ++p_;
    goto value;

    // A value has ended.
after_value:
    skip_space();
    if (depth == 0) {
        if (p_ != end_) return false;
        if (!top_object) {
            info.type.reset();
            info.pin.reset();
        }
        return true;
    }
    if (at(',')) {
        ++p_;
        if (is_object[depth - 1]) goto key;
        goto value;
    }
    if (at(is_object[depth - 1] ? '}' : ']')) {
        ++p_;
        --depth;
        goto after_value;
    }
    return false;
}

}  // namespace

TextInfo inspect_text(std::string_view text) {
    TextInfo info;
    const auto* begin = reinterpret_cast<const Byte*>(text.data());
    Scanner scanner(begin, begin + text.size());
    if (!scanner.run(info)) return TextInfo{};
    info.is_json = true;
    return info;
}

}  // namespace parlowind::signaling
