#include "rtc/session_loop.hpp"

namespace parlowind::rtc {

// Interim: the loop lands in the next change; until then a broadcast ends at once.
boost::asio::awaitable<Result<void>> run_session(const StartRequest&, Receiver<SessionCommand>&,
                                                 const media::EventSender&, EncodedVideoReceiver&,
                                                 std::shared_ptr<EncoderControl>, const std::shared_ptr<AudioMixShared>&,
                                                 const SharedFlag&, const SharedFlag&, const EncodedAudioSender&,
                                                 EncodedAudioReceiver&, std::optional<audio::MixerHandle>&,
                                                 media::PipelineHandle pipeline) {
    pipeline.stop->store(true, std::memory_order_relaxed);
    co_return make_error("трансляция пока недоступна");
}

}  // namespace parlowind::rtc
