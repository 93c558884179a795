// The Annex-B reader on a live pipe: each picture of a real ffmpeg stream is handed on as
// soon as it has been written, without waiting for the next picture, and a writer that
// stalls inside a picture never gets it cut.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ffmpeg/stream_readers.hpp"
#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/test_env.hpp"
#include "video_check.hpp"

namespace parlowind::ffmpeg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace vc = video_check;

// A stream as the host's ffmpeg writes it (x264 for real time, baseline, an AUD in front of
// every picture), with four slices a picture, as x264's sliced threads make them.
Bytes real_stream(int frames) {
    testing::TempDir dir;
    auto path = dir.path() / "live.h264";
    testing::ChildProcess gen({vc::ffmpeg_program(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc=size=640x480:rate=30", "-frames:v", std::to_string(frames), "-pix_fmt",
                               "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                               "-rc-lookahead", "0", "-threads", "4", "-b:v", "2000k", "-maxrate", "2000k", "-bufsize",
                               "4000k", "-g", "60", "-bf", "0", "-profile:v", "baseline", "-bsf:v",
                               "h264_metadata=aud=insert", "-f", "h264", path.string()});
    EXPECT_EQ(gen.wait_exit(60s), 0) << gen.stderr_text();
    return vc::read_file(path);
}

// The access units the parse test makes of a whole recorded stream.
std::vector<Bytes> parse_test_units(Bytes stream) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    auto [tx, rx] = make_channel<EncodedUnit>(0);
    {
        UnitOutput out{std::move(tx), std::make_shared<PendingInstants>()};
        AnnexbState st;
        st.buffer = std::move(stream);
        collect_access_units(st, out);
        emit_access_unit(st, out);
    }
    std::vector<Bytes> aus;
    while (auto u = rx.recv()) aus.push_back(u->data);
    return aus;
}

// Where each picture begins (its AUD's start code) and where its last slice begins.
struct Picture {
    std::size_t begin = 0, last_slice = 0, end = 0;
};
std::vector<Picture> pictures_of(const Bytes& stream) {
    std::vector<Picture> pics;
    for (auto code = find_start_code(stream, 0); code; code = find_start_code(stream, code->pos + code->len)) {
        std::size_t body = code->pos + code->len;
        if (body >= stream.size()) break;
        uint8_t type = stream[body] & 0x1F;
        if (type == 9) {
            if (!pics.empty()) pics.back().end = code->pos;
            pics.push_back({code->pos, 0, stream.size()});
        } else if (type >= 1 && type <= 5 && !pics.empty()) {
            pics.back().last_slice = code->pos;
        }
    }
    return pics;
}

// The real reader thread on a pipe; the test writes, the units come out.
class LiveReader {
public:
    LiveReader() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        write_fd_ = fds[1];
        // The size the reader asks for, set before the first write rather than when its
        // thread gets going.
        (void)::fcntl(write_fd_, F_SETPIPE_SZ, kReaderPipeBytes);
        auto [tx, rx] = make_channel<EncodedUnit>(0);
        units_ = std::move(rx);
        thread_ = std::thread([fd = fds[0], tx = std::move(tx)]() mutable {
            read_annexb_output(fd, std::move(tx), std::make_shared<PendingInstants>());
            ::close(fd);
        });
    }
    ~LiveReader() { close(); }

    void write(const Bytes& stream, std::size_t from, std::size_t to) {
        while (from < to) {
            auto n = ::write(write_fd_, stream.data() + from, to - from);
            ASSERT_GT(n, 0);
            from += static_cast<std::size_t>(n);
        }
    }

    // Waits (generously) until `n` units have come in all; false when they do not.
    bool wait_units(std::size_t n, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            auto r = units_.recv_for(20ms);
            if (r.status == RecvStatus::Ok) got.push_back(std::move(r.value->data));
        }
        return got.size() >= n;
    }

    // The units that have come by now, without waiting.
    std::size_t count_now() {
        for (auto r = units_.try_recv(); r.status == RecvStatus::Ok; r = units_.try_recv())
            got.push_back(std::move(r.value->data));
        return got.size();
    }

    // Ends the stream and collects what the reader hands on at its end.
    void close() {
        if (write_fd_ >= 0) ::close(write_fd_);
        write_fd_ = -1;
        if (thread_.joinable()) thread_.join();
        while (auto u = units_.recv()) got.push_back(std::move(u->data));
    }

    std::vector<Bytes> got;

private:
    int write_fd_ = -1;
    Receiver<EncodedUnit> units_;
    std::thread thread_;
};

// Picture k is handed on once it has been written whole: the first one only when the
// second begins (the reader learns the encoder's slice layout from it), every later one at
// once.
std::size_t units_due_after(std::size_t picture) { return picture == 0 ? 0 : picture + 1; }

TEST(AnnexbLiveReader, EveryPictureOfARealStreamComesBeforeTheNextIsWrittenAndWhole) {
    Bytes stream = real_stream(24);
    auto want = parse_test_units(stream);
    auto pics = pictures_of(stream);
    ASSERT_EQ(pics.size(), 24u);
    ASSERT_EQ(want.size(), pics.size());

    // Pieces of arbitrary size with pauses of up to 20 ms (far longer than the reader's quiet
    // moment) anywhere before a picture's last slice, which comes in one write, as ffmpeg
    // writes the end of each picture.
    std::mt19937 rng(23);
    LiveReader reader;
    for (std::size_t k = 0; k < pics.size(); ++k) {
        const Picture& p = pics[k];
        ASSERT_LT(p.begin, p.last_slice);
        std::size_t at = p.begin;
        while (at < p.last_slice) {
            std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 1500)(rng);
            std::size_t to = std::min(p.last_slice, at + piece);
            reader.write(stream, at, to);
            at = to;
            int pause = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 20 : 0;
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        reader.write(stream, p.last_slice, p.end);
        ASSERT_TRUE(reader.wait_units(units_due_after(k))) << "picture " << k << " not handed on while no more was written";
        ASSERT_EQ(reader.count_now(), units_due_after(k)) << "picture " << k;
    }
    reader.close();
    EXPECT_EQ(reader.got, want);
}

TEST(AnnexbLiveReader, AWriterStalledInsideAPictureDoesNotGetItCut) {
    Bytes stream = real_stream(6);
    auto want = parse_test_units(stream);
    auto pics = pictures_of(stream);
    ASSERT_EQ(pics.size(), 6u);
    const std::size_t k = 3;
    const Picture& p = pics[k];
    std::size_t first_slice = p.begin;
    for (auto code = find_start_code(stream, p.begin + 3); code; code = find_start_code(stream, code->pos + 3)) {
        uint8_t type = stream[code->pos + code->len] & 0x1F;
        if (type >= 1 && type <= 5) {
            first_slice = code->pos;
            break;
        }
    }
    ASSERT_GT(first_slice, p.begin);
    std::size_t middle = first_slice + (p.last_slice - first_slice) / 2;
    const struct {
        const char* name;
        std::size_t stall_at;
    } cases[] = {
        {"in the middle of its slices before the last", middle},
        {"right after a whole slice, before the last", p.last_slice},
        {"after its delimiter and parameter sets", first_slice},
        {"inside its last slice's start code", p.last_slice + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveReader reader;
        reader.write(stream, 0, p.begin);
        ASSERT_TRUE(reader.wait_units(k));
        reader.write(stream, p.begin, c.stall_at);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(reader.count_now(), k) << "a part of the picture was handed on";
        reader.write(stream, c.stall_at, p.end);
        ASSERT_TRUE(reader.wait_units(k + 1)) << "the picture did not come once written whole";
        EXPECT_EQ(reader.got[k], want[k]);
        reader.close();
        EXPECT_EQ(reader.got, std::vector<Bytes>(want.begin(), want.begin() + k + 1));
    }
}

// A picture larger than ffmpeg's 32 KiB write block comes in several writes. A writer that
// stalls right after whole blocks, inside the picture's only slice, must not get it cut.
TEST(AnnexbLiveReader, AWriterStalledAfterWholeWriteBlocksDoesNotGetThePictureCut) {
    Bytes slice(80000, 0x11);
    slice[0] = 0x65;  // IDR slice, first_mb_in_slice 0
    slice[1] = 0x88;
    Bytes au = {0, 0, 0, 1};
    au.insert(au.end(), slice.begin(), slice.end());
    Bytes picture = {0, 0, 0, 1, 0x09, 0xF0};
    picture.insert(picture.end(), au.begin(), au.end());
    Bytes stream;
    for (int i = 0; i < 3; ++i) stream.insert(stream.end(), picture.begin(), picture.end());
    const std::size_t p = picture.size();

    LiveReader reader;
    reader.write(stream, 0, 2 * p);
    ASSERT_TRUE(reader.wait_units(2));
    reader.write(stream, 2 * p, 2 * p + kFfmpegWriteBlock);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.count_now(), 2u) << "a part of the picture was handed on";
    reader.write(stream, 2 * p + kFfmpegWriteBlock, 3 * p);
    ASSERT_TRUE(reader.wait_units(3));
    reader.close();
    EXPECT_EQ(reader.got, (std::vector<Bytes>{au, au, au}));
}

TEST(AnnexbLiveReader, FirstMbInSliceIsReadAcrossEmulationPrevention) {
    const struct {
        Bytes nal;
        std::optional<uint32_t> want;
    } cases[] = {
        {{0x65, 0x88}, 0u},              // 1
        {{0x41, 0x40}, 1u},              // 010
        {{0x41, 0x00, 0xA0, 0x40}, 319u},  // 8 zeros, 1, 01000000: 2^8 - 1 + 64
        // 00 00 01 FF FF FF behind its emulation prevention byte: 23 zeros, 1, 23 ones.
        {{0x41, 0x00, 0x00, 0x03, 0x01, 0xFF, 0xFF, 0xFF}, 16777214u},
        {{0x41, 0x00, 0x01}, std::nullopt},  // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(first_mb_in_slice(c.nal), c.want);
}

}  // namespace
}  // namespace parlowind::ffmpeg
