#pragma once
// The check webrtcbin does not make: once DTLS is up, the certificate the viewer showed in the
// handshake must be the one its applied answer names. Called from the connection-state
// callback, before the connection is reported as connected.

#include "rtc/gst_peer.hpp"

namespace parlowind::rtc::gst {

// Reads the viewer's certificate from every connected DTLS transport of `webrtc`, compares
// each with the fingerprints of the applied answer and stores the verdict in `shared`.
// False when the viewer is refused.
bool verify_viewer_certificate(GstElement* webrtc, PeerShared& shared);

}  // namespace parlowind::rtc::gst
