/*
 * Paints a picture with known colours, runs the real ffmpeg over an encoded file as a child
 * process, and measures how far the decoded pixels stray from those colours. Pixel buffers carry
 * no dimensions, so the same width and height must go to each step. The NAL helpers look at the
 * encoded bytes alone and start no process.
 */
#include "video_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ffmpeg/ffmpeg_encoder.hpp"
#include "media/annexb.hpp"
#include "parlowind/testing/child_process.hpp"

namespace parlowind::video_check {

using namespace std::chrono_literals;

std::string ffmpeg_program() {
    auto p = ffmpeg::find_in_path("ffmpeg");
    return p ? p->string() : std::string("/usr/bin/ffmpeg");
}

const Rgb kQuadrants[4] = {{200, 40, 40}, {40, 180, 60}, {40, 60, 200}, {230, 230, 230}};

std::vector<uint8_t> make_pattern(uint32_t width, uint32_t height, int frame) {
    std::vector<uint8_t> px(std::size_t{width} * height * 4);
    uint32_t sq = std::max<uint32_t>(4, width / 16);
    // At width 320 the square is 20 wide with 140 pixels of travel, so frame 75 puts it at 150 %
    // 140 = 10. Width 8 leaves no travel, and the outer max keeps the modulo from dividing by
    // zero.
    uint32_t sx = (static_cast<uint32_t>(frame) * 2) % std::max<uint32_t>(1, width / 2 - sq);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
            Rgb c = kQuadrants[q];
            if (y < sq && x >= sx && x < sx + sq) c = {10, 10, 10};
            uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<uint8_t>(c.b);
            p[1] = static_cast<uint8_t>(c.g);
            p[2] = static_cast<uint8_t>(c.r);
            p[3] = 255;
        }
    }
    return px;
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string decode_errors(const std::filesystem::path& path) {
    testing::ChildProcess p({ffmpeg_program(), "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
    auto rc = p.wait_exit(60s);
    if (!rc) return "ffmpeg did not finish";
    // The exit code is appended so that a failure without any message still gives a non-empty
    // result, such as "exit 1".
    return p.stderr_text() + (*rc != 0 ? "exit " + std::to_string(*rc) : "");
}

std::vector<uint8_t> decode_first_rgb(const std::filesystem::path& path, uint32_t width, uint32_t height) {
    auto out = path;
    out += ".rgb";
    // -y is needed because -nostdin rules out the overwrite prompt, and an output left by an
    // earlier run would stop ffmpeg.
    testing::ChildProcess p({ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-i", path.string(), "-frames:v", "1",
                             "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
    auto rc = p.wait_exit(60s);
    if (!rc || *rc != 0) return {};
    auto rgb = read_file(out);
    // Raw video has no header, so the byte count is the only check on the picture size: 320x180
    // must give 172800 bytes.
    if (rgb.size() != std::size_t{width} * height * 3) return {};
    return rgb;
}

int max_quadrant_error(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
    int worst = 0;
    for (int q = 0; q < 4; ++q) {
        uint32_t cx = (q % 2 == 0 ? width / 4 : width * 3 / 4);
        uint32_t cy = (q < 2 ? height / 4 : height * 3 / 4);
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                // Reads a 5x5 block without bounds checks, so the caller must rule out an empty
                // result first and each side must be at least 9. At 320x180 the upper blocks cover
                // rows 43 to 47, below the moving square's rows 0 to 19.
                const uint8_t* p = &rgb[(std::size_t(cy + dy) * width + (cx + dx)) * 3];
                const Rgb& c = kQuadrants[q];
                worst = std::max({worst, std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
            }
        }
    }
    return worst;
}

std::vector<int> nal_types(std::span<const uint8_t> annexb) {
    std::vector<int> types;
    // The low five bits of an H.264 NAL header are its type: 0x67 gives 7, 0x65 gives 5.
    for (auto nal : media::split_annexb_nals(annexb)) types.push_back(nal[0] & 0x1F);
    return types;
}

int pictures_in(std::span<const uint8_t> annexb) {
    int n = 0;
    for (auto nal : media::split_annexb_nals(annexb)) {
        int t = nal[0] & 0x1F;
        // A slice header opens with first_mb_in_slice in Exp-Golomb code, where 0 is the single
        // bit 1 and larger values start with a 0 bit. Testing the top bit therefore counts a
        // picture cut into several slices once.
        if (t >= 1 && t <= 5 && nal.size() > 1 && (nal[1] & 0x80)) ++n;
    }
    return n;
}

}  // namespace parlowind::video_check
