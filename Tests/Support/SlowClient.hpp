#pragma once

// A PipeWire client that overruns the graph, for the tests and the benchmarks that load a real server.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace roomtrace::test {

// A playback stream whose processing takes `busy` in every cycle: far longer than one cycle of the device
// it plays to unless told otherwise.
class SlowClient {
  public:
    SlowClient(const std::string& socket, const std::string& target,
               std::chrono::microseconds busy = std::chrono::milliseconds(60),
               const char* latency = "1024/48000")
        : busy_(busy) {
        loop_ = pw_thread_loop_new("slow-client", nullptr);
        // The program's name on the connection too: the stream's node is named after it (by default the
        // test program's file name), and a late cycle seen before the node is announced carries that name.
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_APP_NAME, "Slow Synth", nullptr), 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ =
            pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
        if (core_) connect(target, latency);
        pw_thread_loop_unlock(loop_);
    }
    ~SlowClient() {
        pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

  private:
    void connect(const std::string& target, const char* latency) {
        stream_ =
            pw_stream_new(core_, "slow-client",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                            PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_APP_NAME,
                                            "Slow Synth", PW_KEY_NODE_LATENCY, latency, nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = onProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw raw{};
        raw.format = SPA_AUDIO_FORMAT_F32;
        raw.channels = 2;
        raw.rate = 48000;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
        pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<SlowClient*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (self->busy_.count() > 0) std::this_thread::sleep_for(self->busy_);
        if (buffer) pw_stream_queue_buffer(self->stream_, buffer);
    }

    std::chrono::microseconds busy_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

}  // namespace roomtrace::test
