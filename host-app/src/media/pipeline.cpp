/*
 * Connects screen capture to the encoder through a frame channel, each side on its own detached
 * thread. The caller keeps only the handle: its stop flag goes to the capture thread and its key
 * frame flag to the encoder thread, while both threads share the control object.
 */
#include "media/pipeline.hpp"

#include <system_error>
#include <thread>

#include "common/thread_name.hpp"
#include "media/capture.hpp"
#include "media/encoder_thread.hpp"

namespace parlowind::media {

void encoder_thread_main(Receiver<CapturedFrame> frames, EncodedVideoSender encoded, EventSender events,
                         SharedBool keyframe_request, std::shared_ptr<EncoderControl> control) {
    set_current_thread_name("parlowind-encoder");
    // events is passed as a copy because the error report below still needs it.
    auto r = run_encoder(std::move(frames), std::move(encoded), events, std::move(keyframe_request),
                         std::move(control));
    if (!r) (void)events.send(SessionEvent{SessionEvent::Error{"Энкодер остановлен: " + r.error()}});
}

PipelineHandle start_video_pipeline(CaptureConfig config, EncodedVideoSender encoded, PreviewSender previews,
                                    EventSender events, std::shared_ptr<EncoderControl> control) {
    PipelineHandle handle;
    auto [frame_tx, frame_rx] = make_channel<CapturedFrame>(1);
    // A thread that cannot start is not reported: its channel ends are released with the
    // lambda, so its partner sees a closed channel.
    try {
        // events and control are copied here, since the capture thread started next takes the
        // originals by move.
        std::thread(encoder_thread_main, std::move(frame_rx), std::move(encoded), events, handle.keyframe_request,
                    control)
            .detach();
    } catch (const std::system_error&) {
    }
    try {
        std::thread(capture_thread_main, std::move(config), std::move(frame_tx), std::move(previews),
                    std::move(events), handle.stop, std::move(control))
            .detach();
    } catch (const std::system_error&) {
    }
    return handle;
}

}  // namespace parlowind::media
