#pragma once
// The streaming session's one long-lived task: it owns the command channel's receiving end,
// waits for Start, builds one broadcast's media parts, runs the session loop and reports the
// broadcast's end to the user interface. One broadcast at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "media/media_types.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::rtc {

using CommandSender = Sender<SessionCommand>;
using CommandReceiver = Receiver<SessionCommand>;

// Creates the command channel (unbounded), starts session_worker on `runtime` and returns the
// command sender; the task is never joined or cancelled by its creator. Cannot fail.
// Closing the command channel (dropping every sender) ends the worker once it is idle.
CommandSender spawn_session(boost::asio::any_io_executor runtime, media::EventSender events,
                            media::PreviewSender previews);

// The task body: returns only when the command channel is closed. Every broadcast ends with
// Live false, Error (when it failed) and Stopped, in this order.
boost::asio::awaitable<void> session_worker(media::EventSender events, media::PreviewSender previews,
                                            CommandReceiver commands);

}  // namespace parlowind::rtc
