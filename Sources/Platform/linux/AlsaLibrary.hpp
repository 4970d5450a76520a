#pragma once

namespace roomtrace::alsalib {

// Whether the ALSA library could be loaded; loads it on the first call.
bool available();

}  // namespace roomtrace::alsalib
