/*
 * Turns JSON values into typed C++ values for the code that reads a studio file. The small readers
 * answer with an empty optional when a value is absent or has the wrong form, and leave it to the
 * caller whether that matters. The entry readers return a reason instead, and script passes its
 * complaints to a Problems collector, so one bad entry need not stop the reading.
 */
#pragma once

// Readers shared by the studio file's sections and its script steps.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/sim/SimStudio.hpp"
#include "Result.hpp"

namespace roomtrace::simparse {

using nlohmann::json;

// Collects problem texts, each once.
class Problems {
  public:
    // The list belongs to the caller and must outlive this object. A null pointer is accepted and
    // makes add do nothing.
    explicit Problems(std::vector<std::string>* out) : out_(out) {}
    void add(const std::string& text) {
        // The search runs through the whole list, so a text that the caller's list held beforehand
        // is not added again either.
        if (out_ && std::find(out_->begin(), out_->end(), text) == out_->end()) out_->push_back(text);
    }

  private:
    std::vector<std::string>* out_;
};

// Integers may be written as JSON numbers or, for ids and locations, as "0x..." texts.
template <typename T>
std::optional<T> integerValue(const json& value) {
    if (value.is_number_integer()) {
        // The JSON library counts unsigned numbers as integers too. They need their own branch,
        // because a value above the signed 64-bit maximum would not survive being read as signed.
        if (value.is_number_unsigned()) {
            auto number = value.get<std::uint64_t>();
            // For a 32-bit signed T, 3000000000 is above 2147483647 and gives no value, where a
            // plain cast would change the number.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
            return static_cast<T>(number);
        }
        auto number = value.get<std::int64_t>();
        // For an unsigned T the minimum is 0, so -1 is refused here. The upper bound is compared
        // as unsigned, and only for positive numbers, so that a negative one is not taken for a
        // huge value.
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (number > 0 && static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(number);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The prefix must be a lower-case "0x" with at least one character after it.
        if (text.size() <= 2 || text.rfind("0x", 0) != 0) return std::nullopt;
        std::uint64_t number = 0;
        // from_chars takes no "0x" prefix, hence the start at the third character. The whole rest
        // has to be used up: "0x1F" gives 31, while "0x1G" stops at the G and is refused.
        auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), number, 16);
        if (ec != std::errc() || end != text.data() + text.size() ||
            number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(number);
    }
    return std::nullopt;
}

// A missing key and an unreadable value look the same in the result. A caller that must tell them
// apart checks contains first, as cs12Press does for "cc".
template <typename T>
std::optional<T> integer(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return integerValue<T>(*it);
}

inline std::optional<double> number(const json& object, const char* key) {
    auto it = object.find(key);
    // Integers count as numbers here, so 2 is read as 2.0.
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

inline std::optional<std::string> text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline std::optional<bool> boolean(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

inline std::optional<std::vector<std::string>> texts(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> list;
    // Items that are not texts are passed over in silence, so a list without a single text gives
    // an empty list, not an absent one.
    for (const auto& item : *it)
        if (item.is_string()) list.push_back(item.get<std::string>());
    return list;
}

// The entry readers below give the record, or the reason it cannot be read.
Result<UsbDeviceEntry> usbDevice(const json& item);
Result<SimProcess> process(const json& item);
Result<SimHost> host(const json& item);
Result<SimMidiDevice> midiDevice(const json& item);
Result<SimMidiPort> midiPort(const json& item);
Result<SimDaw> daw(const json& item);
Result<AudioDeviceInfo> audioDevice(const json& item);
// Absent when the item has no "members".
Result<std::optional<std::vector<AudioSubDevice>>> audioMembers(const json& item);

// The script's steps in playing order; bad steps are described in `problems` and left out.
std::vector<SimStep> script(const json& list, Problems& problems);

}  // namespace roomtrace::simparse
