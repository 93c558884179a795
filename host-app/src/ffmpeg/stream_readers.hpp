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

    void append(std::span<const uint8_t> bytes);
};

void collect_access_units(AnnexbState& state, UnitOutput& out);
void emit_access_unit(AnnexbState& state, UnitOutput& out);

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
