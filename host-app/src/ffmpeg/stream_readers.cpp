#include "ffmpeg/stream_readers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/status_out.hpp"
#include "common/thread_name.hpp"
#include "ffmpeg/process_posix.hpp"

namespace parlowind::ffmpeg {

namespace {

constexpr std::size_t kReadChunk = 32768;
constexpr uint32_t kMaxIvfFrame = 32u * 1024 * 1024;
constexpr uint8_t kStartCode4[] = {0, 0, 0, 1};

enum NalType : uint8_t { kSliceFirst = 1, kSliceLast = 5, kSei = 6, kAud = 9 };

// first_mb_in_slice is ue(v): zero exactly when its first bit is 1. A header whose first
// 32 bits are all zero is read as zero as well.
bool slice_starts_picture(std::span<const uint8_t> nal) {
    auto bit_byte = [&](std::size_t i) -> uint8_t { return i < nal.size() ? nal[i] : 0; };
    if (bit_byte(1) & 0x80) return true;
    for (std::size_t i = 1; i <= 4; ++i)
        if (bit_byte(i) != 0) return false;
    return true;
}

bool is_slice(std::span<const uint8_t> nal) {
    uint8_t type = nal[0] & 0x1F;
    return type >= kSliceFirst && type <= kSliceLast;
}

// True when fd has bytes (or its end) to read within `ms`; an interrupted wait counts as
// readable, so the caller just reads on.
bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) != 0;
}

float ms_since(Instant t) {
    return std::chrono::duration<float, std::milli>(Clock::now() - t).count();
}

void handle_nal(AnnexbState& st, UnitOutput& out, std::span<const uint8_t> nal) {
    uint8_t type = nal[0] & 0x1F;
    if (type == kSei) return;
    // A picture closed by the next one's start shows the encoder's slice layout.
    if (type == kAud) {
        if (st.has_slice) {
            st.layout = st.slice_starts;
            emit_access_unit(st, out);
        }
        st.aud_at = st.nal_at;
        return;
    }
    if (type >= kSliceFirst && type <= kSliceLast) {
        if (slice_starts_picture(nal) && st.has_slice) {
            st.layout = st.slice_starts;
            emit_access_unit(st, out);
        }
        st.has_slice = true;
        st.slice_starts.push_back(first_mb_in_slice(nal).value_or(UINT32_MAX));
    }
    st.unit.insert(st.unit.end(), std::begin(kStartCode4), std::end(kStartCode4));
    st.unit.insert(st.unit.end(), nal.begin(), nal.end());
}

}  // namespace

std::optional<StartCode> find_start_code(std::span<const uint8_t> buf, std::size_t from) {
    const std::size_t n = buf.size();
    const uint8_t* p = buf.data();
    std::size_t i = from;
    while (i + 3 <= n) {
        // Skip quickly to the next candidate: a start code has a zero at i + 1 or i + 2.
        if (p[i + 2] > 1) {
            i += 3;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return StartCode{i, 3};
        if (i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return StartCode{i, 4};
        ++i;
    }
    return std::nullopt;
}

std::optional<uint32_t> first_mb_in_slice(std::span<const uint8_t> nal) {
    // ue(v) right after the header byte; emulation prevention bytes (00 00 03) are skipped.
    std::size_t pos = 1, zeros = 0;
    int bit = 8;
    uint8_t byte = 0;
    auto next_bit = [&]() -> std::optional<int> {
        if (bit == 8) {
            if (pos < nal.size() && zeros >= 2 && nal[pos] == 3) {
                ++pos;
                zeros = 0;
            }
            if (pos >= nal.size()) return std::nullopt;
            byte = nal[pos++];
            zeros = byte == 0 ? zeros + 1 : 0;
            bit = 0;
        }
        return (byte >> (7 - bit++)) & 1;
    };
    int leading = 0;
    for (;;) {
        auto b = next_bit();
        if (!b) return std::nullopt;
        if (*b) break;
        if (++leading > 31) return std::nullopt;
    }
    uint64_t value = 0;
    for (int i = 0; i < leading; ++i) {
        auto b = next_bit();
        if (!b) return std::nullopt;
        value = value << 1 | static_cast<uint64_t>(*b);
    }
    return static_cast<uint32_t>((uint64_t{1} << leading) - 1 + value);
}

void AnnexbState::append(std::span<const uint8_t> bytes) { buffer.insert(buffer.end(), bytes.begin(), bytes.end()); }

void collect_access_units(AnnexbState& st, UnitOutput& out) {
    std::span<const uint8_t> all(st.buffer);
    for (;;) {
        auto first = find_start_code(all, st.start);
        if (!first) {
            if (all.size() - st.start >= 5) st.start = all.size() - 3;
            break;
        }
        st.start = first->pos;
        std::size_t body = first->pos + first->len;
        std::size_t from = std::max(body, st.scanned_to);
        auto second = find_start_code(all, from);
        if (!second) {
            st.scanned_to = std::max(from, all.size() >= 3 ? all.size() - 3 : std::size_t{0});
            break;
        }
        st.nal_at = st.base + first->pos;
        if (second->pos > body) handle_nal(st, out, all.subspan(body, second->pos - body));
        st.start = second->pos;
    }
    // Drop the consumed front only when it is at least half the buffer: amortised linear.
    if (st.start > 0 && st.start * 2 >= st.buffer.size()) {
        st.base += st.start;
        st.buffer.erase(st.buffer.begin(), st.buffer.begin() + static_cast<std::ptrdiff_t>(st.start));
        st.scanned_to = st.scanned_to > st.start ? st.scanned_to - st.start : 0;
        st.start = 0;
    }
}

namespace {

// The unread tail as a NAL unit: the bytes after the start code at the front of the tail.
std::optional<std::span<const uint8_t>> tail_nal(const AnnexbState& st) {
    std::span<const uint8_t> all(st.buffer);
    auto code = find_start_code(all, st.start);
    if (!code || code->pos != st.start || code->pos + code->len >= all.size()) return std::nullopt;
    return all.subspan(code->pos + code->len);
}

}  // namespace

bool tail_may_end_picture(const AnnexbState& st) {
    auto nal = tail_nal(st);
    // A NAL unit ends with its stop bit, so never with a zero byte; a zero here may also be
    // the start of the next start code.
    if (!nal || !is_slice(*nal) || nal->back() == 0 || st.layout.empty() || !st.aud_at) return false;
    if ((st.base + st.buffer.size() - *st.aud_at) % kFfmpegWriteBlock == 0) return false;
    auto first_mb = first_mb_in_slice(*nal);
    if (!first_mb) return false;
    // Only the slice that makes the picture's layout whole can be its last: a writer that
    // stalls between slices leaves the picture waiting, not cut.
    std::vector<uint32_t> starts;
    if (!(slice_starts_picture(*nal) && st.has_slice)) starts = st.slice_starts;
    starts.push_back(*first_mb);
    return starts == st.layout;
}

void finish_picture_at_tail(AnnexbState& st, UnitOutput& out) {
    auto nal = tail_nal(st);
    if (!nal) return;
    st.nal_at = st.base + st.start;
    handle_nal(st, out, *nal);
    emit_access_unit(st, out);
    st.base += st.buffer.size();
    st.buffer.clear();
    st.start = 0;
    st.scanned_to = 0;
}

void emit_access_unit(AnnexbState& st, UnitOutput& out) {
    st.slice_starts.clear();
    st.aud_at.reset();
    if (st.unit.empty()) return;
    Instant at = out.pending->pop_or_now();
    EncodedUnit unit{std::move(st.unit), at, ms_since(at)};
    out.pending->delivered.fetch_add(1, std::memory_order_relaxed);
    (void)out.units.try_send(std::move(unit));  // unbounded: fails only when the encoder let go
    st.unit.clear();
    st.has_slice = false;
}

void read_annexb_output(int fd, UnitSender units, PendingPtr pending) {
    UnitOutput out{std::move(units), std::move(pending)};
    AnnexbState st;
    (void)::fcntl(fd, F_SETPIPE_SZ, kReaderPipeBytes);  // refused: the pipe keeps its size
    for (;;) {
        std::size_t old = st.buffer.size();
        st.buffer.resize(old + kReadChunk);
        long n = read_some(fd, st.buffer.data() + old, kReadChunk);
        st.buffer.resize(old + static_cast<std::size_t>(std::max(n, 0L)));
        if (n <= 0) break;
        collect_access_units(st, out);
        // ffmpeg writes each picture at once (packets flushed, each opened by an AUD): a
        // finished-looking last slice followed by a quiet pipe is the picture's end, and
        // waiting for the next picture's start code would hold it back by a frame, or on a
        // still screen until the next repeat.
        if (tail_may_end_picture(st) && !readable_within(fd, kPictureQuietMs)) finish_picture_at_tail(st, out);
    }
    emit_access_unit(st, out);
}

void read_ivf_output(int fd, UnitSender units, PendingPtr pending) {
    uint8_t header[32];
    if (!read_exact(fd, header, sizeof header)) return;
    for (;;) {
        uint8_t fh[12];
        if (!read_exact(fd, fh, sizeof fh)) return;
        uint32_t size = uint32_t(fh[0]) | uint32_t(fh[1]) << 8 | uint32_t(fh[2]) << 16 | uint32_t(fh[3]) << 24;
        if (size == 0 || size > kMaxIvfFrame) return;
        std::vector<uint8_t> payload(size);
        if (!read_exact(fd, payload.data(), size)) return;
        Instant at = pending->pop_or_now();
        pending->delivered.fetch_add(1, std::memory_order_relaxed);
        if (!units.try_send(EncodedUnit{std::move(payload), at, ms_since(at)})) return;
    }
}

void ffmpeg_reader_thread_main(int fd, UnitSender units, PendingPtr pending, bool av1) {
    set_current_thread_name("parlowind-ffmpeg-reader");
    Fd owned(fd);
    if (av1)
        read_ivf_output(owned.get(), std::move(units), std::move(pending));
    else
        read_annexb_output(owned.get(), std::move(units), std::move(pending));
}

std::filesystem::path parse_test_output_path(const std::filesystem::path& path) {
    auto out = path;
    out.replace_extension("au.h264");
    return out;
}

// The whole file, or the system's reason why it cannot be read (a folder opens but cannot be read).
static Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return make_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::vector<uint8_t> bytes;
    uint8_t piece[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), piece, piece + n);
    }
}

Result<void> run_parse_test(const std::filesystem::path& path) {
    auto read = read_whole_file(path);
    if (!read) return make_error(read.error());
    AnnexbState st;
    st.buffer = std::move(*read);
    st.append(kStartCode4);

    auto [tx, rx] = make_channel<EncodedUnit>(0);
    {
        UnitOutput out{std::move(tx), std::make_shared<PendingInstants>()};
        collect_access_units(st, out);
        emit_access_unit(st, out);
    }
    std::vector<uint8_t> all;
    std::size_t count = 0;
    while (auto u = rx.recv()) {
        all.insert(all.end(), u->data.begin(), u->data.end());
        ++count;
    }

    auto out_path = parse_test_output_path(path);
    std::ofstream of(out_path, std::ios::binary | std::ios::trunc);
    if (!of) return make_error(fmt::format("{}: {}", out_path.string(), std::strerror(errno)));
    of.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    of.close();
    if (!of) return make_error(fmt::format("{}: write error", out_path.string()));
    status_linef("PARSED_AUS={} bytes={} -> {}", count, all.size(), out_path.string());
    return ok_result();
}

}  // namespace parlowind::ffmpeg
