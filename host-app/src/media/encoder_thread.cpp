#include "media/encoder_thread.hpp"

namespace parlowind::media {

Result<void> run_encoder(Receiver<CapturedFrame> frames, EncodedVideoSender out, EventSender events,
                         SharedBool keyframe_request, std::shared_ptr<EncoderControl> control) {
    (void)out;
    (void)events;
    (void)keyframe_request;
    (void)control;
    while (frames.recv()) {
    }
    return ok_result();
}

}  // namespace parlowind::media
