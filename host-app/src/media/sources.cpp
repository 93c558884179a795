/*
 * Turns the raw X11 targets into the list a user picks from, and grabs a single still image of one
 * source. Listing numbers the monitors, then filters windows by trimmed, lower-cased title. A
 * thumbnail opens a short capture session, waits for its first usable frame, stops the session and
 * only then scales and converts the pixels. The thread body sends that image on, and a failure
 * ends in the log.
 */
#include "media/sources.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/logging.hpp"
#include "media/capture.hpp"
#include "media/scale.hpp"

namespace parlowind::media {
namespace {

constexpr std::array<std::string_view, 3> kExcludedTitles = {"program manager", "desktop", "рабочий стол"};
// Matched anywhere in the lower-cased title, unlike the whole-title list above, so entries must be
// lower case and a short one would hide many windows.
constexpr std::array<std::string_view, 11> kExcludedParts = {
    "popuphost",     "program manager",         "default ime",          "msctfime",
    "nvidia overlay", "windows input experience", "parlowind",            "text input",
    "desktopwindowxamlsource", "microsoft text input", "windows default lock screen",
};

constexpr auto kThumbStep = std::chrono::milliseconds(500);
// Checked only before each wait: with no frames, waits begin at about 0, 500, 1000 and 1500 ms, so
// giving up takes about 2 seconds.
constexpr auto kThumbWaitLimit = std::chrono::milliseconds(1600);

}  // namespace

std::string trim_unicode(std::string_view text) {
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    int32_t begin = 0, end = s.length();
    while (begin < end) {
        const UChar32 c = s.char32At(begin);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin += U16_LENGTH(c);
    }
    while (end > begin) {
        // Steps back a whole code point, so a surrogate pair is never split.
        const int32_t prev = s.moveIndex32(end, -1);
        if (!u_hasBinaryProperty(s.char32At(prev), UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    std::string out;
    s.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::string lower_unicode(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::vector<CaptureSource> build_source_list(const std::vector<x11::Target>& targets) {
    std::vector<CaptureSource> out;
    int monitor = 0;
    for (const auto& t : targets)
        if (!t.is_window) out.push_back({fmt::format("Экран {}", ++monitor), t.id, false});
    std::set<std::string> seen;
    for (const auto& t : targets) {
        if (!t.is_window) continue;
        std::string title = trim_unicode(t.title);
        // Counts UTF-8 bytes, not letters: "ab" is dropped, while a two-letter Cyrillic title has
        // 4 bytes and stays.
        if (title.size() < 3) continue;
        const std::string lower = lower_unicode(title);
        if (std::find(kExcludedTitles.begin(), kExcludedTitles.end(), lower) != kExcludedTitles.end()) continue;
        if (std::any_of(kExcludedParts.begin(), kExcludedParts.end(),
                        [&](std::string_view part) { return lower.find(part) != std::string::npos; }))
            continue;
        // Runs after the filters and ignores case, so "Notes" and "NOTES" give one entry, with the
        // label and id of whichever came first.
        if (!seen.insert(lower).second) continue;
        out.push_back({std::move(title), t.id, true});
    }
    return out;
}

std::vector<CaptureSource> list_capture_sources() { return build_source_list(x11::list_targets()); }

Result<PreviewImage> grab_source_thumbnail(bool is_window, uint32_t id, uint32_t width) {
    const auto target = find_target(is_window, id);
    if (!target) return make_error("источник недоступен");
    auto session = start_capture_session(*target, false, CaptureConfig{}, 30);
    if (!session) return Error{session.error()};

    std::optional<CapturedFrame> frame;
    const auto started = Clock::now();
    while (Clock::now() - started < kThumbWaitLimit) {
        auto r = session->frames.recv_for(kThumbStep);
        // A closed channel can bring no more frames, so waiting out the limit would be pointless;
        // a timeout just goes round again.
        if (r.status == RecvStatus::Closed) break;
        if (r.status == RecvStatus::Ok && r.value->width > 0 && r.value->height > 0) {
            frame = std::move(r.value);
            break;
        }
    }
    // Stopped before the result is checked, so the session also ends when no frame came.
    session->stop();
    if (!frame) return make_error("нет кадров от источника");

    // Widths below 64 are raised to 64, so a request of 0 still gives a usable limit.
    const FrameSize size = encoder_size(frame->width, frame->height, std::max<uint32_t>(width, 64));
    // Shares the frame's buffer; new pixels are made only when the size has to change.
    Pixels pixels = frame->pixels;
    if (size.width != frame->width || size.height != frame->height)
        pixels = std::make_shared<const PixelBuffer>(
            scale_bgra(*frame->pixels, frame->width, frame->height, size.width, size.height));
    // Fitted from the already reduced size, which must match the dimensions passed with the pixels
    // below.
    const FrameSize p = preview_fit(size.width, size.height);
    PreviewImage img;
    img.rgba = make_preview_rgba(*pixels, size.width, size.height, p.width, p.height);
    img.width = p.width;
    img.height = p.height;
    return img;
}

void thumbnail_thread_main(bool is_window, uint32_t id, PreviewSender thumbnails) {
    auto r = grab_source_thumbnail(is_window, id, 640);
    if (!r) {
        log_target("parlowind_host::app")->warn("thumbnail failed: {}", r.error());
        return;
    }
    (void)thumbnails.send(std::make_shared<const PreviewImage>(std::move(r.value())));
}

}  // namespace parlowind::media
