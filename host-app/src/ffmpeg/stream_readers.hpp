#pragma once
// Cutting ffmpeg's output into pictures: H.264 Annex-B access units and IVF frames.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "ffmpeg/encoded_unit.hpp"

namespace parlowind::ffmpeg {

struct StartCode {
    std::size_t pos = 0;
    std::size_t len = 0;  // 3 or 4
    bool operator==(const StartCode&) const = default;
};

// The first 00 00 01 or 00 00 00 01 at or after `from`.
std::optional<StartCode> find_start_code(std::span<const uint8_t> buf, std::size_t from);

// first_mb_in_slice of a slice NAL unit (header byte included); none when it is cut short.
std::optional<uint32_t> first_mb_in_slice(std::span<const uint8_t> nal);

// Where the reader sends its pictures.
struct UnitOutput {
    UnitSender units;
    PendingPtr pending;
};

// Assembly state of the Annex-B reader. The unread tail lives in buffer[start..]; the front
// is dropped only now and then so long streams stay linear.
struct AnnexbState {
    std::vector<uint8_t> buffer;
    std::size_t start = 0;
    std::size_t scanned_to = 0;  // positions before this (absolute) hold no further start code
    std::vector<uint8_t> unit;   // the access unit being collected, NAL units behind 00 00 00 01
    bool has_slice = false;
    // first_mb_in_slice of every slice collected for the current access unit, and of the
    // last access unit that the next picture's start closed: the encoder's slice layout.
    std::vector<uint32_t> slice_starts;
    std::vector<uint32_t> layout;
    // Stream offsets: of buffer[0], of the start code of the NAL unit being handled, and of
    // the current access unit's delimiter when it has one.
    uint64_t base = 0;
    uint64_t nal_at = 0;
    std::optional<uint64_t> aud_at;

    void append(std::span<const uint8_t> bytes);
};

void collect_access_units(AnnexbState& state, UnitOutput& out);
void emit_access_unit(AnnexbState& state, UnitOutput& out);

// After collect_access_units: true when the picture being collected was opened by an AUD,
// the unread tail is one slice that completes its slice layout and looks finished (its last
// byte can end a NAL unit), and the picture's bytes so far do not fill whole write blocks
// (ffmpeg may be between two of them). The reader calls the picture complete when, besides,
// the pipe stays quiet for a moment.
bool tail_may_end_picture(const AnnexbState& state);
// Takes the unread tail as the picture's last NAL unit and emits the access unit.
void finish_picture_at_tail(AnnexbState& state, UnitOutput& out);

// How long the pipe must stay quiet after a picture's last slice before the picture is
// handed on without waiting for the next one's start code.
inline constexpr int kPictureQuietMs = 3;
// ffmpeg writes a picture as whole blocks of its 32 KiB output buffer and then the rest when
// it flushes the packet; the reader asks for a pipe that holds 1 MiB, so that those writes
// arrive whole.
inline constexpr uint64_t kFfmpegWriteBlock = 32768;
inline constexpr int kReaderPipeBytes = 1 << 20;

// Reader bodies over ffmpeg's standard output; they return when the stream ends.
void read_annexb_output(int fd, UnitSender units, PendingPtr pending);
void read_ivf_output(int fd, UnitSender units, PendingPtr pending);

// Body of "parlowind-ffmpeg-reader"; owns and closes fd.
void ffmpeg_reader_thread_main(int fd, UnitSender units, PendingPtr pending, bool av1);

// Cuts a recorded Annex-B file into access units as the reader would, writes them to the
// path with the extension "au.h264" and prints the summary line.
Result<void> run_parse_test(const std::filesystem::path& path);
std::filesystem::path parse_test_output_path(const std::filesystem::path& path);

}  // namespace parlowind::ffmpeg
