/*
 * Gathers the DTLS transports of a webrtcbin from its senders and its SCTP transport, then runs
 * check_certificate on the certificate each connected one received. The outcome goes into
 * PeerShared under its mutex, where a refusal is final. The mutex is held only to copy the answer
 * and to store the verdict, not while element properties are read.
 */
#include "rtc/gst_dtls_check.hpp"

#include <algorithm>
#include <vector>

#include "rtc/dtls_fingerprint.hpp"

namespace parlowind::rtc::gst {

namespace {

using DtlsRef = ObjectRef<GstWebRTCDTLSTransport>;

// Transports are told apart by pointer. With BUNDLE, three senders that share one transport add a
// single entry, so its certificate is checked once.
void add_transport(std::vector<DtlsRef>& out, GstWebRTCDTLSTransport* transport) {
    if (!transport) return;
    DtlsRef ref(transport);
    bool known = std::any_of(out.begin(), out.end(), [&](const DtlsRef& r) { return r.get() == transport; });
    if (!known) out.push_back(ref);
}

// The transports the connection may use: one per sender (one for all with BUNDLE) and the
// data channel's.
std::vector<DtlsRef> dtls_transports(GstElement* webrtc) {
    std::vector<DtlsRef> out;
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    // The array pointer stays null if the signal returns nothing; the loop is then skipped.
    for (guint i = 0; transceivers && i < transceivers->len; ++i) {
        auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        if (!sender) continue;
        GstWebRTCDTLSTransport* transport = nullptr;
        g_object_get(sender, "transport", &transport, nullptr);
        // The sender can go now, because g_object_get returned the transport with a reference of
        // its own.
        gst_object_unref(sender);
        add_transport(out, transport);
    }
    if (transceivers) g_array_unref(transceivers);
    GstObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
        GstWebRTCDTLSTransport* transport = nullptr;
        g_object_get(sctp, "transport", &transport, nullptr);
        gst_object_unref(sctp);
        add_transport(out, transport);
    }
    return out;
}

}  // namespace

bool verify_viewer_certificate(GstElement* webrtc, PeerShared& shared) {
    std::string answer;
    {
        std::lock_guard lock(shared.mutex);
        answer = shared.remote_sdp;
    }
    // Begins as an error, so a connection without a connected transport is refused rather than
    // accepted by default.
    Result<void> verdict = make_error("no DTLS transport is connected");
    for (const auto& transport : dtls_transports(webrtc)) {
        GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
        g_object_get(transport.get(), "state", &state, nullptr);
        if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) continue;
        gchar* pem = nullptr;
        g_object_get(transport.get(), "remote-certificate", &pem, nullptr);
        verdict = check_certificate(answer, take_string(pem));
        // Stopping here keeps the first error; a later transport that matches would otherwise
        // overwrite it.
        if (!verdict) break;
    }
    std::lock_guard lock(shared.mutex);
    if (verdict) {
        // A refusal stands: a later state change of the same connection does not lift it.
        if (shared.verification.state != PeerVerification::State::Refused) {
            shared.verification = {PeerVerification::State::Verified, {}};
        }
        // Answers from the stored state and not from the verdict, so a good check after an earlier
        // refusal still returns false.
        return shared.verification.state == PeerVerification::State::Verified;
    }
    rtc_log()->warn("viewer refused: {}", verdict.error());
    shared.verification = {PeerVerification::State::Refused, verdict.error()};
    return false;
}

}  // namespace parlowind::rtc::gst
