#pragma once
// The viewer watch (viewer_watch.hpp) fed from a webrtcbin pipeline.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "rtc/gst_support.hpp"
#include "rtc/viewer_peer.hpp"
#include "rtc/viewer_watch.hpp"

namespace parlowind::rtc::gst {

// Notes every packet that the viewer's ICE transports deliver into `pipeline` (DTLS with the
// data channel, SRTCP; the agent answers STUN itself), looks at the watch every second on
// `executor`, and tells `handler` of each change of the watched state. Call it before the
// webrtcbin is added to the pipeline, so that no transport is missed; the engine's own states
// go to the returned watch. The watch lives as long as the pipeline or the caller holds it.
std::shared_ptr<ViewerWatch> start_viewer_watch(GstElement* pipeline, PeerHandler handler,
                                                boost::asio::any_io_executor executor);

}  // namespace parlowind::rtc::gst
