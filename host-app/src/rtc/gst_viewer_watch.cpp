/*
 * Feeds a ViewerWatch from the packets entering a pipeline. Each nicesrc that appears gets a pad
 * probe that reports the arrival time, while a coroutine runs the watch on the given executor.
 */
#include "rtc/gst_viewer_watch.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace parlowind::rtc::gst {

namespace {

using WatchRef = std::shared_ptr<ViewerWatch>;

GstPadProbeReturn on_packet(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<WatchRef*>(data))->heard(WatchClock::now());
    return GST_PAD_PROBE_OK;
}

// webrtcbin makes a source per transport (one with max-bundle) somewhere inside itself.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    // Compares the factory's name, because an element's own name can be chosen freely or numbered.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
    GstPad* src = gst_element_get_static_pad(element, "src");
    if (!src) return;
    // Both kinds are needed, as a source may push single buffers or whole lists. The probe owns
    // its own WatchRef, deleted along with the probe.
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_packet,
                      new WatchRef(*static_cast<WatchRef*>(data)),
                      [](gpointer d) { delete static_cast<WatchRef*>(d); });
    gst_object_unref(src);
}

}  // namespace

std::shared_ptr<ViewerWatch> start_viewer_watch(GstElement* pipeline, PeerHandler handler,
                                                boost::asio::any_io_executor executor) {
    auto watch = std::make_shared<ViewerWatch>(
        [handler = std::move(handler)](PeerConnectionState state) mutable { handler.on_connection_state(state); });
    // "deep-element-added" also reports elements inside nested bins, which a plain "element-added"
    // on the pipeline would miss.
    g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added), new WatchRef(watch),
                          [](gpointer d, GClosure*) { delete static_cast<WatchRef*>(d); }, GConnectFlags(0));
    boost::asio::co_spawn(executor, run_viewer_watch(watch), boost::asio::detached);
    return watch;
}

}  // namespace parlowind::rtc::gst
