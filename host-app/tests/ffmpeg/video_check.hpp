#pragma once
// Helpers for the video tests: test pictures, decoding with the real ffmpeg, NAL types.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace parlowind::video_check {

std::string ffmpeg_program();

struct Rgb {
    int r, g, b;
};
// The four quadrant colours of the test pattern (top-left, top-right, bottom-left, bottom-right).
extern const Rgb kQuadrants[4];

// BGRA test pattern: four flat quadrants, plus a small square at a position that moves with
// `frame` inside the top-left quadrant's outer corner (so content changes every frame).
std::vector<uint8_t> make_pattern(uint32_t width, uint32_t height, int frame = 0);

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::vector<uint8_t> read_file(const std::filesystem::path& path);

// What `ffmpeg -v error -i path -f null -` prints (empty when the stream decodes cleanly).
std::string decode_errors(const std::filesystem::path& path);
// The first decoded picture as RGB24 (empty on failure).
std::vector<uint8_t> decode_first_rgb(const std::filesystem::path& path, uint32_t width, uint32_t height);
// Largest channel difference between the decoded picture and the quadrant colours, sampled
// around the centre of each quadrant.
int max_quadrant_error(std::span<const uint8_t> rgb, uint32_t width, uint32_t height);

// NAL unit types of an Annex-B buffer, in order.
std::vector<int> nal_types(std::span<const uint8_t> annexb);
// Slices whose first_mb_in_slice is 0, i.e. pictures begun in the buffer.
int pictures_in(std::span<const uint8_t> annexb);

}  // namespace parlowind::video_check
