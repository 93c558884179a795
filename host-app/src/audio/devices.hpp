#pragma once
// The audio devices offered to the user and the system's default outputs.

#include <string>
#include <vector>

#include "audio/audio_types.hpp"

namespace parlowind::audio {

// Outputs first ("loopback:{sink}"), then microphones ("mic:{source}"), in the server's
// order. Never fails: without a sound server the list is empty within about 2 s.
std::vector<AudioDevice> list_audio_devices();

// The default output for the roles Console, Multimedia and Communications, each id once.
// With PARLOWIND_DEBUG=1 prints "AUDIO_DEFAULT={role}:{name}" for every role.
std::vector<std::string> default_audio_devices();

}  // namespace parlowind::audio
