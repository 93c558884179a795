#pragma once
// Starts one broadcast's video pipeline: the encoder thread, then the capture thread.

#include <memory>

#include "media/media_types.hpp"

namespace parlowind::media {

// Returns at once; the threads run until the handle's stop flag is set. Never fails.
PipelineHandle start_video_pipeline(CaptureConfig config, EncodedVideoSender encoded, PreviewSender previews,
                                    EventSender events, std::shared_ptr<EncoderControl> control);

// Body of "parlowind-encoder": runs run_encoder and reports its error as "Энкодер остановлен: {}".
void encoder_thread_main(Receiver<CapturedFrame> frames, EncodedVideoSender encoded, EventSender events,
                         SharedBool keyframe_request, std::shared_ptr<EncoderControl> control);

}  // namespace parlowind::media
