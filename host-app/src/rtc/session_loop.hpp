#pragma once
// The asynchronous loop of one live broadcast: creates the room, holds the signaling
// socket, builds a peer connection for each viewer and feeds it the encoded media.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_types.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "media/media_types.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::rtc {

using EncodedAudioSender = Sender<audio::EncodedAudioPacket>;
using EncodedAudioReceiver = Receiver<audio::EncodedAudioPacket>;
using EncodedVideoReceiver = Receiver<media::EncodedVideoFrame>;

// Runs one broadcast until Stop, the command channel's end or a failure. Whatever the end,
// the pipeline's stop flag is set before it returns. The error text carries its causes,
// each after ": ".
boost::asio::awaitable<Result<void>> run_session(const StartRequest& request, Receiver<SessionCommand>& commands,
                                                 const media::EventSender& events, EncodedVideoReceiver& video,
                                                 std::shared_ptr<EncoderControl> control,
                                                 const std::shared_ptr<AudioMixShared>& gains,
                                                 const SharedFlag& denoise, const SharedFlag& aec,
                                                 const EncodedAudioSender& audio_sender, EncodedAudioReceiver& audio,
                                                 std::optional<audio::MixerHandle>& mixer,
                                                 media::PipelineHandle pipeline);

}  // namespace parlowind::rtc
