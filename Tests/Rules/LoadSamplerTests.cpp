/*
 * Feeds LoadSampler hand-made readings and checks the text fields it returns. The CPU share comes
 * from the difference between two readings, so a sampler carries the last ticks from one call to
 * the next, and the order of prime and sample calls decides the result. The other fields depend on
 * the current reading alone, with a fallback text for a missing value. The wrap-around arithmetic
 * and the choice of the audio daemon's process are checked directly.
 */
#include <gtest/gtest.h>

#include "LoadSampler.hpp"

using namespace roomtrace;
using Fields = std::vector<std::string>;

namespace {
// Everything but the ticks keeps its default, and empty ticks stand for a failed read.
LoadSampler::Reading reading(LoadSampler::Ticks ticks) {
    LoadSampler::Reading r;
    r.ticks = std::move(ticks);
    return r;
}
}  // namespace

TEST(LoadSampler, TicksOfAReading) {
    EXPECT_EQ(LoadSampler::ticks(CpuTicks{1, 2, 3, 4}), (LoadSampler::Ticks{1, 2, 3, 4}));
    EXPECT_TRUE(LoadSampler::ticks(std::nullopt).empty());
}

TEST(LoadSampler, CounterDeltas) {
    constexpr std::uint64_t max32 = 0xFFFFFFFFull, max64 = ~0ull;
    // A counter that went backwards is taken to have wrapped, at 2^32 if the last value fits in 32
    // bits and at 2^64 otherwise. From 2^32 - 10 to 5 is 10 + 5 = 15; from 2^64 - 2 to 3 is 2 + 3
    // = 5.
    struct Case {
        const char* what;
        std::uint64_t last, now, delta;
    } cases[] = {
        {"plain increase", 100, 250, 150},
        {"32-bit counter wrapped", max32 - 9, 5, 15},
        {"crossing 2^32 upwards is a plain 64-bit increase", max32 - 9, max32 + 0x100000000ull,
         0x100000009ull},
        {"increase larger than 2^32", 5, 0x300000005ull, 0x300000000ull},
        {"64-bit counter wrapped", max64 - 1, 3, 5},
        {"no change", 42, 42, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadSampler::delta(c.last, c.now), c.delta) << c.what;
}

TEST(LoadSampler, CpuField) {
    constexpr std::uint64_t big = 0x1'0000'0000ull;
    struct Case {
        const char* what;
        // The third tick is idle time and the other three are busy. From zero to {20, 10, 60, 10}
        // is 40 busy of 100; 1 of 8 is 12.5%, shown as 13%. The wrapped idle counter moved 16 + 10
        // = 26, so 10 of 36 gives 28%. When nothing moved there is no total to divide by.
        LoadSampler::Ticks last, now;
        const char* field;
    } cases[] = {
        {"no baseline", {}, {10, 10, 80, 0}, "cpu ?"},
        {"failed read", {1, 1, 1, 1}, {}, "cpu ?"},
        {"nothing moved", {5, 5, 5, 5}, {5, 5, 5, 5}, "cpu ?"},
        {"busy share", {0, 0, 0, 0}, {20, 10, 60, 10}, "cpu 40%"},
        {"half rounds away from zero", {0, 0, 0, 0}, {1, 0, 7, 0}, "cpu 13%"},
        {"wrapped 32-bit idle counter", {0, 0, 0xFFFFFFF0ull, 0}, {10, 0, 0x0Aull, 0}, "cpu 28%"},
        {"64-bit counters past 2^32",
         {big, big, 3 * big, 0},
         {big + 30, big + 20, 3 * big + 50, 0},
         "cpu 50%"},
        {"idle delta beyond 32 bits", {0, 0, 0, 0}, {big / 2, 0, big + big / 2, 0}, "cpu 25%"},
    };
    for (const auto& c : cases) {
        LoadSampler sampler;
        sampler.prime(c.last);
        EXPECT_EQ(sampler.sample(reading(c.now)).at(0), c.field) << c.what;
        // The reading becomes the new baseline even when it is empty.
        EXPECT_EQ(sampler.lastTicks(), c.now) << c.what;
    }
}

TEST(LoadSampler, FailedReadAlsoSpoilsTheNextSample) {
    LoadSampler sampler;
    sampler.prime({0, 0, 0, 0});
    EXPECT_EQ(sampler.sample(reading({})).at(0), "cpu ?");
    // The failed read left no baseline, so this sample can only set one. The next is measured
    // against it: 2 busy of 4 is 50%.
    EXPECT_EQ(sampler.sample(reading({1, 1, 2, 0})).at(0), "cpu ?");
    EXPECT_EQ(sampler.sample(reading({2, 2, 4, 0})).at(0), "cpu 50%");
}

TEST(LoadSampler, OtherFieldsAndTheirFallbacks) {
    LoadSampler sampler;
    EXPECT_EQ(sampler.sample(reading({})),
              (Fields{"cpu ?", "mem ?", "load ?", "Logic off", "coreaudiod ?", "cs12 link ?"}));

    // The load of 1.25 is exact in binary, so this is a true tie and it goes to the even digit,
    // 1.2. The link rate of 12.5 likewise shows as 12, unlike the CPU share, where 12.5 becomes
    // 13.
    LoadSampler::Reading full = reading({});
    full.memoryFreePercent = 42;
    full.loadAverage = 1.25;
    full.shares = {{"Logic Pro", 0.4}, {"coreaudiod", 7.4}};
    full.cs12LinkRate = 12.5;
    EXPECT_EQ(sampler.sample(full),
              (Fields{"cpu ?", "mem free 42%", "load 1.2", "Logic 0%", "coreaudiod 7%", "cs12 link 12/s"}));

    full.loadAverage = 0.96;
    // A share of 0 still means the process was found, so the text is "Logic 0%" and not "Logic
    // off"; coreaudiod has no entry and falls back to "?".
    full.shares = {{"Logic Pro", 0}};
    full.cs12LinkRate = 0;
    auto fields = sampler.sample(full);
    EXPECT_EQ(fields.at(2), "load 1.0");
    EXPECT_EQ(fields.at(3), "Logic 0%");
    EXPECT_EQ(fields.at(4), "coreaudiod ?");
    EXPECT_EQ(fields.at(5), "cs12 link 0/s");
}

// The last part of the path must equal the daemon's name in full, and so must the kernel's name
// unless it is empty. The kernel's name is what separates two processes started from the same
// executable.
TEST(LoadSampler, WhichProcessesAreTheAudioDaemon) {
    struct Case {
        const char* path;
        const char* kernelName;
        bool counts;
    } cases[] = {
        {"/usr/bin/pipewire", "pipewire", true},
        {"/usr/bin/pipewire", "", true},                 // kernel name unknown
        {"pipewire", "pipewire", true},                  // a bare name
        {"/usr/bin/pipewire", "pipewire-pulse", false},  // the same executable running the pulse server
        {"/usr/bin/pipewire-pulse", "pipewire-pulse", false},
        {"/usr/bin/wireplumber", "wireplumber", false},
        {"/opt/mypipewire", "mypipewire", false},
        {"/usr/bin/pipewire-media-session", "pipewire-media-", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadSampler::isAudioDaemon(c.path, c.kernelName, "pipewire"), c.counts)
            << c.path << " / " << c.kernelName;
    // Names are compared as the kernel keeps them: at most 15 bytes.
    EXPECT_TRUE(LoadSampler::isAudioDaemon("/usr/sbin/audio-server-daemon", "audio-server-da",
                                           "audio-server-daemon"));
    // An empty daemon name matches no process.
    EXPECT_FALSE(LoadSampler::isAudioDaemon("/usr/bin/pipewire", "pipewire", ""));
}
