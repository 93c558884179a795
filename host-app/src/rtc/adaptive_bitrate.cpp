/*
 * Turns receiver reports into bitrate steps: the worst figures across the entries choose a factor,
 * and steps too small to matter are dropped. The class adds the memory that keeps one report from
 * acting twice, then stores the new rate through the encoder control.
 */
#include "rtc/adaptive_bitrate.hpp"

#include <algorithm>
#include <cmath>

namespace parlowind::rtc {

namespace {

constexpr double kHeavyLoss = 0.1;
constexpr double kHeavyFactor = 0.75;
constexpr double kModerateLoss = 0.03;
constexpr double kModerateFactor = 0.9;
constexpr double kLowLoss = 0.005;
constexpr double kLowFactor = 1.06;
constexpr double kSlowRoundTrip = 0.25;
constexpr double kSlowCapFactor = 0.95;
constexpr uint32_t kMinStepKbps = 50;

double larger_number(double acc, const std::optional<double>& v) {
    if (!v || std::isnan(*v)) return acc;
    return std::max(acc, *v);
}

}  // namespace

std::optional<LinkFigures> worst_link(const std::vector<RemoteInbound>& entries) {
    if (entries.empty()) return std::nullopt;
    // The two maxima are independent, so loss and round trip may come from different entries.
    LinkFigures link;
    for (const auto& e : entries) {
        link.loss = larger_number(link.loss, e.fraction_lost);
        link.rtt = larger_number(link.rtt, e.round_trip_time);
    }
    return link;
}

std::optional<uint32_t> adaptive_next_kbps(uint32_t current_kbps, LinkFigures link) {
    double cur = current_kbps;
    double candidate = cur;
    if (link.loss > kHeavyLoss) {
        candidate = cur * kHeavyFactor;
    } else if (link.loss > kModerateLoss) {
        // Loss from 0.005 to 0.03 matches no branch and holds the rate.
        candidate = cur * kModerateFactor;
    } else if (link.loss < kLowLoss) {
        candidate = cur * kLowFactor;
    }
    // Taking the minimum lets a slow link cancel growth without softening a loss cut: from 1000,
    // 1060 becomes 950, but 750 stays.
    if (link.rtt > kSlowRoundTrip) candidate = std::min(candidate, cur * kSlowCapFactor);
    // std::round rounds halves away from zero; the value is never negative.
    double rounded = std::max(std::round(candidate), static_cast<double>(kMinBitrateKbps));
    // Capped before the cast, since converting an out-of-range double is undefined.
    auto next = static_cast<uint32_t>(std::min(rounded, 4294967295.0));
    uint32_t distance = next > current_kbps ? next - current_kbps : current_kbps - next;
    // 1000 to 1060 passes, but 800 to 848 is a step of 48, under 50, and is dropped.
    if (distance < std::max(current_kbps / 20, kMinStepKbps)) return std::nullopt;
    return next;
}

std::optional<uint32_t> AdaptiveBitrate::on_statistics(const std::vector<RemoteInbound>& entries,
                                                       EncoderControl& control) {
    auto link = worst_link(entries);
    if (!link) return std::nullopt;
    if (last_ && *last_ == entries) return std::nullopt;  // the same report as last time
    // Remembered even if no step follows, so the report is used up either way.
    last_ = entries;
    auto next = adaptive_next_kbps(control.current_kbps.load(std::memory_order_relaxed), *link);
    if (!next) return std::nullopt;
    control.set_current(*next);
    // Read back because the stored value may have been clamped.
    return control.current_kbps.load(std::memory_order_relaxed);
}

}  // namespace parlowind::rtc
