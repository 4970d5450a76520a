#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Event.hpp"
#include "Result.hpp"
#include "Quaylamp.hpp"

namespace roomtrace {

// The plain-text report of the last ten minutes that the user saves with "It Broke", and its index.
namespace IncidentReport {

struct Kind {
    std::string_view key;
    std::string_view label;
};

// The choices of the panel's menu, in menu order.
inline constexpr std::array<Kind, 4> kinds = {{{"cs12", "CS12 stopped"},
                                               {"audio", "Audio crackle or dropout"},
                                               {"device", "A device stopped working"},
                                               {"other", "Something else"}}};

// A report covers the events of this many seconds before the click.
inline constexpr double window = 600;

// The label of the kind with this key, or the key itself.
std::string label(std::string_view key);

// `status`: the cards as they stood at the click; `events`: recent events of any source, in time order.
std::string text(double now, std::string_view kind, const Quaylamp& status, const std::vector<Event>& events);

// Writes the report into a new file of `dir` (never over an existing one) and appends its index line.
// Gives the file name, or the error when the folder, the report or the index cannot be written; a report
// written before an index failure stays.
Result<std::string> save(const std::filesystem::path& dir, double now, std::string_view kind,
                         const std::string& text);

}  // namespace IncidentReport

}  // namespace roomtrace
