#include "Platform/sim/SimStudio.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace roomtrace {

namespace {

using nlohmann::json;

// Integers may be written as JSON numbers or, for ids and locations, as "0x..." texts.
template <typename T>
std::optional<T> integer(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) {
        auto value = it->get<std::int64_t>();
        if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (value > 0 && static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(value);
    }
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (text.size() <= 2 || text.rfind("0x", 0) != 0) return std::nullopt;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
        if (ec != std::errc() || end != text.data() + text.size() ||
            value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(value);
    }
    return std::nullopt;
}

std::optional<double> number(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> texts(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : *it)
        if (item.is_string()) list.push_back(item.get<std::string>());
    return list;
}

std::vector<UsbInterface> interfaces(const json& device) {
    std::vector<UsbInterface> list;
    auto it = device.find("interfaces");
    if (it == device.end() || !it->is_array()) return list;
    for (const auto& item : *it) {
        if (!item.is_object()) continue;
        if (auto cls = integer<int>(item, "class")) list.push_back({*cls, integer<int>(item, "subclass")});
    }
    return list;
}

std::optional<UsbDeviceEntry> usbDevice(const json& item) {
    if (!item.is_object()) return std::nullopt;
    auto id = integer<std::uint64_t>(item, "id");
    if (!id) return std::nullopt;
    UsbDeviceEntry entry;
    entry.id = *id;
    entry.registryName = text(item, "registryName");
    entry.productName = text(item, "productName");
    entry.vendorName = text(item, "vendorName");
    entry.serial = text(item, "serial");
    entry.vendorId = integer<int>(item, "vendorId");
    entry.productId = integer<int>(item, "productId");
    entry.locationId = integer<std::uint32_t>(item, "locationId");
    entry.bcdUsb = integer<int>(item, "bcdUSB");
    entry.bcdDevice = integer<int>(item, "bcdDevice");
    entry.speed = integer<int>(item, "speed");
    entry.deviceClass = integer<int>(item, "deviceClass");
    entry.interfaces = interfaces(item);
    return entry;
}

std::optional<SimProcess> process(const json& item) {
    if (!item.is_object()) return std::nullopt;
    auto pid = integer<std::int32_t>(item, "pid");
    if (!pid) return std::nullopt;
    SimProcess process;
    process.pid = *pid;
    auto parent = integer<std::int32_t>(item, "ppid");
    auto started = number(item, "started");
    if (parent && started) process.info = ProcessInfo{*parent, *started, text(item, "name").value_or("")};
    process.path = text(item, "path");
    process.arguments = texts(item, "arguments");
    process.cpuShare = number(item, "cpu");
    return process;
}

void readHost(const json& host, SimStudio& studio) {
    if (!host.is_object()) return;
    auto ticks = host.find("cpuTicks");
    if (ticks != host.end() && ticks->is_object()) {
        auto user = integer<std::uint64_t>(*ticks, "user"), system = integer<std::uint64_t>(*ticks, "system");
        auto idle = integer<std::uint64_t>(*ticks, "idle"), nice = integer<std::uint64_t>(*ticks, "nice");
        if (user && system && idle && nice) studio.cpuTicks = CpuTicks{*user, *system, *idle, *nice};
    }
    studio.memoryAvailablePercent = integer<int>(host, "memoryAvailablePercent");
    studio.loadAverage = number(host, "loadAverage");
}

}  // namespace

SimStudio SimStudio::parse(const std::string& content) {
    SimStudio studio;
    json root = json::parse(content, nullptr, false);
    if (!root.is_object()) return studio;
    if (auto it = root.find("usb"); it != root.end() && it->is_array())
        for (const auto& item : *it)
            if (auto device = usbDevice(item)) studio.usbDevices.push_back(std::move(*device));
    if (auto it = root.find("processes"); it != root.end() && it->is_array())
        for (const auto& item : *it)
            if (auto entry = process(item)) studio.processes.push_back(std::move(*entry));
    if (auto it = root.find("host"); it != root.end()) readHost(*it, studio);
    return studio;
}

SimStudio SimStudio::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return parse(content.str());
}

}  // namespace roomtrace
