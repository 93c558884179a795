/*
 * Checks how ffmpeg's output, as an H.264 Annex B stream or an IVF file, is cut into one
 * EncodedUnit per picture. Hand-made NAL units go through AnnexbState and collect_access_units
 * directly, through a pipe into the reader functions, or from a file through run_parse_test. Units
 * arrive on a channel whose sender goes out of scope with the reader, and that is what ends the
 * receiving loops. Streams from a real ffmpeg back up the hand-made ones.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "ffmpeg/process_posix.hpp"
#include "ffmpeg/stream_readers.hpp"
#include "parlowind/testing/child_process.hpp"
#include "parlowind/testing/test_env.hpp"
#include "video_check.hpp"

namespace parlowind::ffmpeg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace vc = video_check;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Prefixes a NAL unit with the four-byte start code. Expected results are built with it too,
// because the reader writes this form even where the input had three bytes.
Bytes sc4(Bytes nal) { return cat({{0, 0, 0, 1}, nal}); }

struct Collected {
    std::vector<EncodedUnit> units;
};

// Runs the reader's assembly over `stream`, fed in pieces of `piece` bytes, then the final emit.
std::vector<Bytes> assemble(const Bytes& stream, std::size_t piece) {
    // The units are sent before the first recv and on the same thread, so the helper relies on a
    // channel made with 0 not holding up its sender.
    auto [tx, rx] = make_channel<EncodedUnit>(0);
    {
        // The sender lives in this block only. Leaving the block destroys it and closes the
        // channel; otherwise the recv loop below would wait for ever.
        UnitOutput out{std::move(tx), std::make_shared<PendingInstants>()};
        AnnexbState st;
        // The piece size must be above 0 for a stream with bytes in it, or the loop would not
        // advance. The min shortens the last piece: 10 bytes in pieces of 3 end with a piece of 1.
        for (std::size_t i = 0; i < stream.size(); i += piece) {
            st.append(std::span(stream).subspan(i, std::min(piece, stream.size() - i)));
            collect_access_units(st, out);
        }
        // Hands over a picture that is still being gathered when the input runs out, with no later
        // picture to mark its end.
        emit_access_unit(st, out);
    }
    std::vector<Bytes> aus;
    while (auto u = rx.recv()) aus.push_back(u->data);
    return aus;
}

// The low five bits of the first byte give the NAL type: 0x09 is 9 (delimiter), 0x67 is 7 and 0x68
// is 8 (parameter sets), 0x06 is 6 (SEI), 0x65 is 5 (key frame slice) and 0x41 is 1 (other slice).
const Bytes kAud{0x09, 0xF0};
const Bytes kSps{0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps{0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei{0x06, 0x05, 0x01, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};
const Bytes kSliceFirst{0x41, 0x9A, 0x02};   // first_mb_in_slice = 0
// The field is an Exp-Golomb number right after the header byte. 0x9A above starts with a 1 bit,
// which reads as 0; 0x40 starts with 010, which reads as 1, so this slice continues a picture.
const Bytes kSliceSecond{0x41, 0x40, 0x10};  // first_mb_in_slice > 0 (first bit 0, later bits set)

TEST(FindStartCode, Table) {
    struct Case {
        Bytes buf;
        std::size_t from;
        std::optional<StartCode> want;
    };
    // The expected value is the offset and length of the code. With more than three zeros the code
    // takes just the last three, so {0, 0, 0, 0, 1} gives offset 1. A search from 1 in the fourth
    // case misses the code that began at 0, and a start beyond the end finds nothing.
    std::vector<Case> cases = {
        {{0, 0, 1}, 0, StartCode{0, 3}},
        {{0, 0, 0, 1}, 0, StartCode{0, 4}},
        {{5, 0, 0, 0, 1, 7}, 0, StartCode{1, 4}},
        {{0, 0, 1, 9, 0, 0, 1}, 1, StartCode{4, 3}},
        {{0, 0}, 0, std::nullopt},
        {{0, 0, 2, 0, 0}, 0, std::nullopt},
        {{0, 0, 0, 0, 1}, 0, StartCode{1, 4}},
        {{}, 0, std::nullopt},
        {{0, 0, 1}, 5, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_start_code(c.buf, c.from), c.want);
}

TEST(AnnexbReader, DropsAudAndSeiAndKeepsParameterSetsWithTheKeyFrame) {
    // The closing delimiter ends the key frame but must not produce a unit of its own, hence the
    // single result.
    Bytes stream = cat({sc4(kAud), sc4(kSps), sc4(kPps), sc4(kSei), sc4(kIdr), sc4(kAud)});
    auto aus = assemble(stream, stream.size());
    ASSERT_EQ(aus.size(), 1u);
    EXPECT_EQ(aus[0], cat({sc4(kSps), sc4(kPps), sc4(kIdr)}));
}

TEST(AnnexbReader, SlicesOfOnePictureStayTogetherAndANewFirstSliceStartsTheNext) {
    // Bytes before the first start code belong to no NAL unit and are dropped; the lone zero among
    // them must not be taken for the start of a code.
    Bytes garbage{0x12, 0x34, 0x00, 0x56};
    Bytes stream = cat({garbage, sc4(kSliceFirst), {0, 0, 1}, kSliceSecond, sc4(kSliceFirst), sc4(kAud)});
    // Every way of cutting the stream into reads gives the same units.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, stream.size()}) {
        auto aus = assemble(stream, piece);
        ASSERT_EQ(aus.size(), 2u) << "piece " << piece;
        EXPECT_EQ(aus[0], cat({sc4(kSliceFirst), sc4(kSliceSecond)})) << "piece " << piece;
        EXPECT_EQ(aus[1], sc4(kSliceFirst)) << "piece " << piece;
    }
}

TEST(AnnexbReader, PairsPicturesWithPendingInstantsOldestFirst) {
    auto [tx, rx] = make_channel<EncodedUnit>(0);
    auto pending = std::make_shared<PendingInstants>();
    Instant t0 = Clock::now() - 1s;
    pending->push(t0);
    pending->push(t0 + 10ms);
    // There is no final emit here, so the third picture has to be completed by what follows it: a
    // delimiter, and then a bare start code that shows where the delimiter ends.
    Bytes stream = cat({sc4(kAud), sc4(kIdr), sc4(kAud), sc4(kSliceFirst), sc4(kAud), sc4(kSliceFirst), sc4(kAud), {0, 0, 0, 1}});
    {
        UnitOutput out{std::move(tx), pending};
        AnnexbState st;
        st.append(stream);
        collect_access_units(st, out);
    }
    // Declarators in one statement are initialised from left to right, so a, b and c are the units
    // in order of arrival.
    auto a = rx.recv(), b = rx.recv(), c = rx.recv();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->captured_at, t0);
    EXPECT_EQ(b->captured_at, t0 + 10ms);
    EXPECT_GT(c->captured_at, t0 + 500ms);  // none pending: the moment of arrival
    // The encoding time runs from the paired instant to the arrival, and t0 lies a full second
    // back.
    EXPECT_GE(a->encode_ms, 1000.0f);
    // The third picture counts as delivered although no instant was waiting for it.
    EXPECT_EQ(pending->delivered.load(), 3u);
}

TEST(AnnexbReader, StaysLinearOnALargeStream) {
    // 2000 pictures of 4 KiB each, read in 32 KiB pieces through a pipe: a quadratic reader
    // would be visible as a time-out here; the test checks the count and the bytes.
    Bytes slice(4096, 0x11);
    // 0x41 is an ordinary slice, and the leading 1 bit of 0x80 makes it the first of its picture,
    // so 2000 slices are 2000 pictures. The filler 0x11 holds no zeros and so can't form a start
    // code inside a slice.
    slice[0] = 0x41;
    slice[1] = 0x80;
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), slice.begin(), slice.end());
    }
    stream.insert(stream.end(), {0, 0, 0, 1});  // closes the last unit; an unfinished one is dropped
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The stream is about 8 MB, far more than a pipe holds, so it needs a thread of its own:
    // writing it before reading would block for good. A write may take just part of what is
    // offered, hence the loop.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < stream.size()) {
            auto n = write(fds[1], stream.data() + done, stream.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what tells the reader that the stream is over.
        close(fds[1]);
    });
    auto [tx, rx] = make_channel<EncodedUnit>(0);
    read_annexb_output(fds[0], std::move(tx), std::make_shared<PendingInstants>());
    // The reader leaves its descriptor open for the caller to close. The join comes first so that
    // the read end isn't closed under a writer that is still busy.
    writer.join();
    close(fds[0]);
    std::size_t count = 0;
    while (auto u = rx.recv()) {
        ASSERT_EQ(u->data, sc4(slice));
        ++count;
    }
    EXPECT_EQ(count, 2000u);
}

TEST(ParseTest, WritesTheAccessUnitsOfACraftedStream) {
    testing::TempDir dir;
    auto in = dir.path() / "capture.h264";
    vc::write_file(in, cat({sc4(kAud), sc4(kSps), sc4(kPps), sc4(kSei), sc4(kIdr), sc4(kAud), sc4(kSliceFirst)}));
    ::testing::internal::CaptureStdout();
    auto r = run_parse_test(in);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    auto out = dir.path() / "capture.au.h264";
    // Two units of 24 and 7 bytes, so the printed line says PARSED_AUS=2 and bytes=31. The last
    // slice has nothing after it and is ended by the end of the file.
    Bytes want = cat({sc4(kSps), sc4(kPps), sc4(kIdr), sc4(kSliceFirst)});
    EXPECT_EQ(vc::read_file(out), want);
    EXPECT_EQ(printed, fmt::format("PARSED_AUS=2 bytes={} -> {}\n", want.size(), out.string()));
}

TEST(ParseTest, EmptyFileAndPathsWithoutExtension) {
    testing::TempDir dir;
    auto in = dir.path() / "empty";
    vc::write_file(in, {});
    ::testing::internal::CaptureStdout();
    auto r = run_parse_test(in);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    // With no extension to replace, the ending is simply added. An empty input is a success: the
    // result file is still created, with 0 bytes.
    auto out = dir.path() / "empty.au.h264";
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(vc::read_file(out).size(), 0u);
    EXPECT_EQ(printed, "PARSED_AUS=0 bytes=0 -> " + out.string() + "\n");
}

// A path that cannot be read, or a result that cannot be written, comes back as an error naming
// the cause; nothing is printed on standard output.
TEST(ParseTest, UnreadableInputsAndUnwritableResultsAreErrors) {
    testing::TempDir dir;
    // Linux lets a folder be opened for reading and fails on the read itself, so this case differs
    // from the missing file, which fails on opening.
    std::filesystem::create_directories(dir.path() / "folder.h264");
    vc::write_file(dir.path() / "blocked.h264", sc4(kIdr));
    std::filesystem::create_directories(dir.path() / "blocked.au.h264");  // the result's place is taken
    const struct {
        std::string name;
        std::string cause;
    } cases[] = {
        {"missing.h264", "No such file or directory"},
        {"folder.h264", "Is a directory"},
        {"blocked.h264", "Is a directory"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        auto r = run_parse_test(dir.path() / c.name);
        // The capture is ended before the ASSERT, since googletest allows one capture at a time
        // and an early return would leave it running for the next test.
        std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().find(c.cause), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(printed, "") << c.name;
    }
}

TEST(ParseTest, MultiSliceX264StreamGivesOnePicturePerUnit) {
    testing::TempDir dir;
    auto in = dir.path() / "slices.h264";
    constexpr int kFrames = 12;
    // Four slices per picture and no delimiters, so the reader can find the picture boundaries
    // only from the first macroblock number in the slices.
    testing::ChildProcess gen({vc::ffmpeg_program(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=30", "-frames:v", std::to_string(kFrames), "-c:v",
                               "libx264", "-preset", "ultrafast", "-x264-params", "slices=4", "-bf", "0",
                               "-bsf:v", "h264_metadata=aud=remove", in.string()});
    ASSERT_EQ(gen.wait_exit(60s), 0) << gen.stderr_text();
    auto raw = vc::read_file(in);
    ASSERT_GE(vc::pictures_in(raw), kFrames);

    ::testing::internal::CaptureStdout();
    auto r = run_parse_test(in);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    auto out = dir.path() / "slices.au.h264";
    auto written = vc::read_file(out);
    // The count must equal the frames, 12, and not the 48 slices; a reader that took a slice for a
    // picture would show here.
    EXPECT_EQ(printed, fmt::format("PARSED_AUS={} bytes={} -> {}\n", kFrames, written.size(), out.string()));
    auto types = vc::nal_types(written);
    EXPECT_EQ(std::count(types.begin(), types.end(), 6), 0) << "SEI left in";
    EXPECT_EQ(std::count(types.begin(), types.end(), 9), 0) << "AUD left in";
    EXPECT_GE(std::count(types.begin(), types.end(), 5), 4) << "slices of the key frame";
    EXPECT_EQ(vc::decode_errors(out), "");
}

// Writes an IVF file with a software AV1 encoder, if this ffmpeg has one.
std::optional<std::filesystem::path> make_av1_ivf(const std::filesystem::path& dir, int frames) {
    testing::ChildProcess list({vc::ffmpeg_program(), "-hide_banner", "-encoders"});
    if (list.wait_exit(30s) != 0) return std::nullopt;
    std::vector<std::string> args;
    std::string encoders = list.stdout_text();
    // The blanks around the name make it match as a whole word in the list, not as part of a
    // longer name or a description.
    if (encoders.find(" libaom-av1 ") != std::string::npos)
        args = {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime"};
    else if (encoders.find(" libsvtav1 ") != std::string::npos)
        args = {"-c:v", "libsvtav1", "-preset", "12"};
    else
        return std::nullopt;
    auto path = dir / "clip.ivf";
    std::vector<std::string> argv = {vc::ffmpeg_program(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=128x96:rate=10", "-frames:v", std::to_string(frames)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-f", "ivf", path.string()});
    testing::ChildProcess gen(argv);
    if (gen.wait_exit(60s) != 0) return std::nullopt;
    return path;
}

TEST(IvfReader, ReadsTheFramesOfASoftwareAv1File) {
    testing::TempDir dir;
    auto ivf = make_av1_ivf(dir.path(), 6);
    if (!ivf) GTEST_SKIP() << "this ffmpeg has no software AV1 encoder (libaom-av1 or libsvtav1)";
    auto bytes = vc::read_file(*ivf);
    ASSERT_GT(bytes.size(), 32u);
    // The frame payloads as the file's own headers give them.
    std::vector<Bytes> want;
    // An IVF file begins with a 32-byte header, and a 12-byte header stands before each frame, its
    // first four bytes being the payload size in little-endian order.
    for (std::size_t pos = 32; pos + 12 <= bytes.size();) {
        // The top byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or
        // more moved by 24 bits would reach the sign bit.
        uint32_t size = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 | uint32_t(bytes[pos + 3]) << 24;
        want.emplace_back(bytes.begin() + pos + 12, bytes.begin() + pos + 12 + size);
        pos += 12 + size;
    }
    ASSERT_EQ(want.size(), 6u);

    int fd = open(ivf->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto [tx, rx] = make_channel<EncodedUnit>(0);
    read_ivf_output(fd, std::move(tx), std::make_shared<PendingInstants>());
    close(fd);
    std::vector<Bytes> got;
    while (auto u = rx.recv()) got.push_back(u->data);
    EXPECT_EQ(got, want);
}

TEST(IvfReader, AZeroSizeFrameEndsTheStream) {
    Bytes stream(32, 0);
    // A size of 3, eight bytes of timestamp, then three bytes of payload. The frame after the
    // zero-size one is well formed, so if it is missing from the result, the zero size must have
    // ended the reading.
    Bytes frame1 = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA, 0xB, 0xC};
    Bytes zero(12, 0);
    Bytes after = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD};
    stream = cat({stream, frame1, zero, after});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole stream is 72 bytes and fits in the pipe, so no writer thread is needed.
    ASSERT_EQ(write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    close(fds[1]);
    auto [tx, rx] = make_channel<EncodedUnit>(0);
    read_ivf_output(fds[0], std::move(tx), std::make_shared<PendingInstants>());
    close(fds[0]);
    auto u = rx.recv();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->data, (Bytes{0xA, 0xB, 0xC}));
    // An empty recv shows both that the later frame was not delivered and that the channel was
    // closed.
    EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace parlowind::ffmpeg
