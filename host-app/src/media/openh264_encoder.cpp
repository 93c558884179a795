/*
 * Wraps one OpenH264 encoder that turns I420 pictures into H.264 bytes. create() only makes the
 * library object and stores the rates; the full setup waits for the first encode() call, because
 * the picture size is not known earlier. That size then holds for the object's lifetime.
 * initialised_ records whether setup succeeded, and force_intra(), encode() and the destructor all
 * act on it.
 */
#include "media/openh264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace parlowind::media {

// Takes the tighter of the two limits as the scale: 5120x1440 gives min(0.75, 1.5) = 0.75, hence
// 3840x1080. A picture that already fits is returned as it is, even with odd sides.
PictureSize openh264_fit(uint32_t width, uint32_t height) {
    uint32_t lng = std::max(width, height), shrt = std::min(width, height);
    if (lng <= kOpenH264MaxLong && shrt <= kOpenH264MaxShort) return {width, height};
    double scale = std::min(double(kOpenH264MaxLong) / lng, double(kOpenH264MaxShort) / shrt);
    auto side = [&](uint32_t v) {
        // Clearing the lowest bit rounds down to even, so the result cannot exceed a limit; a very
        // thin picture could reach 0 here, hence the minimum of 2.
        auto s = static_cast<uint32_t>(v * scale) & ~1u;
        return std::max<uint32_t>(s, 2);
    };
    return {side(width), side(height)};
}

int openh264_threads(unsigned reported) {
    if (reported == 0) return 4;
    // The cast keeps the low 16 bits before clamping: 12 gives 8, while 65536 wraps to 0 and gives
    // 1.
    return std::clamp<int>(static_cast<uint16_t>(reported), 1, 8);
}

OpenH264Encoder::~OpenH264Encoder() {
    if (!enc_) return;
    // Only a set-up encoder is uninitialised, and that has to come before the object is destroyed.
    if (initialised_) enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
}

Result<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::create(uint32_t bitrate_kbps, uint32_t fps) {
    std::unique_ptr<OpenH264Encoder> e(new OpenH264Encoder());
    if (WelsCreateSVCEncoder(&e->enc_) != 0 || !e->enc_) {
        // Makes the destructor return early when e is released.
        e->enc_ = nullptr;
        return make_error("OpenH264: encoder could not be created");
    }
    int level = WELS_LOG_ERROR;
    e->enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    e->bitrate_kbps_ = bitrate_kbps;
    // With 0 the frame rate and the key frame interval set in encode() would both be 0.
    e->fps_ = std::max<uint32_t>(fps, 1);
    return e;
}

void OpenH264Encoder::force_intra() {
    if (initialised_)
        enc_->ForceIntraFrame(true);
    else
        force_intra_ = true;  // the first picture is an IDR anyway
}

Result<std::vector<uint8_t>> OpenH264Encoder::encode(std::span<const uint8_t> i420, uint32_t width, uint32_t height,
                                                     int64_t timestamp_ms) {
    // Tested before setup, so a picture refused here does not fix the encoder's size.
    if (width > 0 && (std::max(width, height) > kOpenH264MaxLong || std::min(width, height) > kOpenH264MaxShort))
        return make_error(fmt::format("picture {}x{} too large", width, height));
    if (!initialised_) {
        SEncParamExt p;
        enc_->GetDefaultParams(&p);
        p.iUsageType = SCREEN_CONTENT_REAL_TIME;
        p.iRCMode = RC_BITRATE_MODE;
        // Multiplied in 64 bits and capped: 3000000 kbit/s would be 3000000000, more than an int
        // holds.
        p.iTargetBitrate = static_cast<int>(std::min<uint64_t>(uint64_t{bitrate_kbps_} * 1000, INT32_MAX));
        p.fMaxFrameRate = static_cast<float>(fps_);
        // Counted in frames, so a key frame about every ten seconds: 300 frames at 30 fps.
        p.uiIntraPeriod = 10 * fps_;
        p.iMultipleThreadIdc = static_cast<unsigned short>(openh264_threads(std::thread::hardware_concurrency()));
        p.iPicWidth = static_cast<int>(width);
        p.iPicHeight = static_cast<int>(height);
        // The rest as the defaults we rely on, spelled out.
        p.bEnableFrameSkip = true;
        p.bEnableSceneChangeDetect = true;
        p.bEnableAdaptiveQuant = true;
        p.bEnableBackgroundDetection = true;
        p.bEnableDenoise = false;
        p.bEnableLongTermReference = false;
        p.iMinQp = 0;
        p.iMaxQp = 51;
        p.iComplexityMode = MEDIUM_COMPLEXITY;
        p.eSpsPpsIdStrategy = CONSTANT_ID;
        p.iSpatialLayerNum = 1;
        p.sSpatialLayers[0].iVideoWidth = p.iPicWidth;
        p.sSpatialLayers[0].iVideoHeight = p.iPicHeight;
        p.sSpatialLayers[0].fFrameRate = p.fMaxFrameRate;
        p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
        // One slice per thread: with a single slice the threads have next to nothing to
        // share and a 1080p picture takes about 20 ms.
        p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        p.sSpatialLayers[0].sSliceArgument.uiSliceNum = static_cast<unsigned int>(p.iMultipleThreadIdc);
        int rc = enc_->InitializeExt(&p);
        if (rc != 0) return make_error(fmt::format("OpenH264 initialisation failed ({})", rc));
        // Set only on success: after a failed setup the next encode() tries again with its own
        // picture size.
        initialised_ = true;
        width_ = width;
        height_ = height;
        // Passes on a request that force_intra() stored before setup.
        if (force_intra_) enc_->ForceIntraFrame(true);
        force_intra_ = false;
    }
    if (width != width_ || height != height_)
        return make_error(fmt::format("picture {}x{} differs from {}x{}", width, height, width_, height_));
    // Full-size Y plus quarter-size U and V: 1920x1080 needs 3110400 bytes. A longer buffer is
    // accepted and its tail ignored.
    if (i420.size() < static_cast<std::size_t>(width) * height * 3 / 2) return make_error("short picture");

    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(width);
    pic.iPicHeight = static_cast<int>(height);
    pic.iStride[0] = static_cast<int>(width);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(width / 2);
    auto* base = const_cast<uint8_t*>(i420.data());
    pic.pData[0] = base;
    // The planes follow one another without padding: at 1920x1080 U starts at byte 2073600 and V
    // at 2592000.
    pic.pData[1] = base + std::size_t{width} * height;
    pic.pData[2] = pic.pData[1] + std::size_t{width / 2} * (height / 2);
    pic.uiTimeStamp = timestamp_ms;

    SFrameBSInfo info{};
    int rc = enc_->EncodeFrame(&pic, &info);
    if (rc != cmResultSuccess) return make_error(fmt::format("EncodeFrame failed ({})", rc));
    std::vector<uint8_t> out;
    // A skipped frame is a success with no bytes, so callers must check for an empty result.
    if (info.eFrameType == videoFrameTypeSkip) return out;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t size = 0;
        // A layer's NAL units lie back to back in pBsBuf, so their lengths add up to the bytes to
        // copy.
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

}  // namespace parlowind::media
