#include "rtc/session_worker.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "audio/mixer.hpp"
#include "media/pipeline.hpp"
#include "rtc/session_loop.hpp"

namespace parlowind::rtc {

namespace {

// One broadcast, from Start to the end of the loop. Returns the loop's result; the worker
// reports it after the parts are released.
boost::asio::awaitable<Result<void>> run_broadcast(StartRequest request, const media::EventSender& events,
                                                   const media::PreviewSender& previews, CommandReceiver& commands,
                                                   std::optional<audio::MixerHandle>& mixer) {
    auto [video_tx, video_rx] = make_channel<media::EncodedVideoFrame>(2);
    auto control = EncoderControl::create(request);
    auto pipeline = media::start_video_pipeline(request.capture, std::move(video_tx), previews, events, control);
    auto [audio_tx, audio_rx] = make_channel<audio::EncodedAudioPacket>();
    auto gains = std::make_shared<AudioMixShared>();
    auto denoise = make_flag(request.denoise);
    auto aec = make_flag(request.aec);
    if (!request.audio_devices.empty()) {
        mixer = audio::start_audio_mixer(request.audio_devices, gains, denoise, aec, audio_tx);
    }
    auto stop = pipeline.stop;
    Result<void> result = ok_result();
    try {
        result = co_await run_session(request, commands, events, video_rx, std::move(control), gains, denoise, aec,
                                      audio_tx, audio_rx, mixer, std::move(pipeline));
    } catch (const std::exception& e) {
        // The loop reports its failures as results; anything else still ends the broadcast
        // cleanly rather than the worker.
        stop->store(true, std::memory_order_relaxed);
        result = make_error(e.what());
    }
    co_return result;
}

}  // namespace

boost::asio::awaitable<void> session_worker(media::EventSender events, media::PreviewSender previews,
                                            CommandReceiver commands) {
    for (;;) {
        auto command = co_await commands.async_recv();
        if (!command) co_return;  // every sender is gone
        auto* start = std::get_if<SessionCommand::Start>(&command->value);
        if (!start) continue;  // idle: nothing but Start means anything

        std::optional<audio::MixerHandle> mixer;
        auto result = co_await run_broadcast(std::move(start->request), events, previews, commands, mixer);
        if (mixer) {
            mixer->request_stop();
            mixer.reset();
        }
        (void)events.send(SessionEvent::Live{false});
        if (!result) (void)events.send(SessionEvent::Error{result.error()});
        (void)events.send(SessionEvent::Stopped{});
    }
}

CommandSender spawn_session(boost::asio::any_io_executor runtime, media::EventSender events,
                            media::PreviewSender previews) {
    auto [tx, rx] = make_channel<SessionCommand>();
    // One strand for the worker, its loop, the socket's reader and every socket write: the
    // runtime has several threads, and a WebSocket stream is not safe across them.
    boost::asio::co_spawn(boost::asio::make_strand(runtime),
                          session_worker(std::move(events), std::move(previews), std::move(rx)), boost::asio::detached);
    return std::move(tx);
}

}  // namespace parlowind::rtc
