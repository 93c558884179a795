#pragma once
// One capture stream from a PulseAudio source: a sink's monitor for system sound, or a
// microphone. The server converts whatever the device runs at into 48 kHz stereo 32-bit
// float, delivered in fragments of about 10 ms.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/dsp.hpp"
#include "audio/pulse_loop.hpp"
#include "common/result.hpp"

struct pa_stream;

namespace parlowind::audio::pulse {

class CaptureStream {
public:
    // Finds the device and starts its stream. `on_stream_created` runs once the stream
    // exists, before it is connected. Errors carry the text of the failing step.
    static Result<std::unique_ptr<CaptureStream>> open(const std::string& device_id, const ParsedDeviceId& parsed,
                                                       const std::function<void()>& on_stream_created);
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    enum class Wait { Data, Timeout };
    // Waits at most `wait` for sound and appends every byte that has arrived (holes in the
    // stream as zeros). An error ("read: ...") ends the stream.
    Result<Wait> read(std::vector<uint8_t>& bytes, std::chrono::milliseconds wait);

    // Stops recording and leaves the server.
    void stop();

private:
    CaptureStream() = default;
    std::unique_ptr<Loop> loop_;
    pa_stream* stream_ = nullptr;
};

}  // namespace parlowind::audio::pulse
