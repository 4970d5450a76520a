#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace roomtrace {

// One audio device: stable while it exists, never 0.
using AudioDeviceId = std::uint32_t;

// A member of an aggregate device.
struct AudioSubDevice {
    std::optional<std::string> name;
    std::optional<bool> driftCompensation;

    bool operator==(const AudioSubDevice&) const = default;
};

// What can be read of one audio device. Whatever the system cannot say is absent, so the logic above
// applies its own fallback.
struct AudioDeviceInfo {
    AudioDeviceId id = 0;
    std::optional<std::string> name;
    std::optional<std::string> uid;
    std::optional<double> nominalRate;
    // The current clock source, as a number and, when the system can name it, as a name.
    std::optional<std::uint32_t> clockSourceId;
    std::optional<std::string> clockSourceName;
    // Absent when the device's class cannot be read.
    std::optional<bool> isAggregate;
    // For an aggregate device: the uid of the member that is its clock master, and its members.
    std::optional<std::string> mainSubDeviceUid;
    std::vector<AudioSubDevice> members;
    std::optional<bool> alive;

    bool operator==(const AudioDeviceInfo&) const = default;
};

// What changed. The system-wide ones (device list, defaults) carry device 0.
enum class AudioProperty {
    deviceList,
    defaultOutput,
    defaultInput,
    nominalRate,
    clockSource,
    alive,
    aggregateMain,
    aggregateMembers,
    processorOverload,
};

struct AudioChange {
    AudioDeviceId device = 0;
    AudioProperty property = AudioProperty::deviceList;
    // For processorOverload: how many overloads happened since the last notification (at least 1).
    int count = 1;

    bool operator==(const AudioChange&) const = default;
};

// The computer's audio devices. No audio server reachable is an empty system, not a failure; nothing
// throws.
class AudioSystem {
  public:
    using ChangeHandler = std::function<void(const AudioChange&)>;

    virtual ~AudioSystem() = default;

    // Every device, in the system's order.
    virtual std::vector<AudioDeviceId> devices() const = 0;
    // Absent when the device is gone.
    virtual std::optional<AudioDeviceInfo> device(AudioDeviceId id) const = 0;
    virtual std::optional<AudioDeviceId> defaultOutput() const = 0;
    virtual std::optional<AudioDeviceId> defaultInput() const = 0;

    // Starts delivering changes to the handler on the thread that called watch (it must run a Qt event
    // loop). Call it once.
    virtual void watch(ChangeHandler handler) = 0;
};

}  // namespace roomtrace
