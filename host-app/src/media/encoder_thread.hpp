#pragma once
// The encoder thread's body: turns captured frames into H.264 or AV1 pictures.

#include <memory>

#include "common/result.hpp"
#include "media/media_types.hpp"

namespace parlowind::media {

// Runs until the frame channel closes. An error ends the thread (the caller reports it).
Result<void> run_encoder(Receiver<CapturedFrame> frames, EncodedVideoSender out, EventSender events,
                         SharedBool keyframe_request, std::shared_ptr<EncoderControl> control);

}  // namespace parlowind::media
