/*
 * Sorts a burst of port changes into classes of likely causes, each with names, ports and
 * evidence. attribute first derives the facts that hold for the whole burst, then sends each
 * change through a chain of rules in which the first that applies decides, and collects the
 * results in one group per class. Only after the last change are the groups written to the
 * caller's memory, so the ports of one burst never serve as evidence for each other. The lines
 * then come out in class order. Later bursts consult that memory by exact name and by name family.
 */
#include "PortCause.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "Text.hpp"

namespace roomtrace::PortCause {

namespace {
// A port with this name is neither looked up nor remembered, so one nameless port cannot hand its
// owner to another.
constexpr std::string_view unknownName = "?";
// Compared as a prefix of the driver text; a port whose driver starts otherwise is put down to
// hardware.
constexpr std::string_view virtualDriver = "virtual";
constexpr std::string_view logicPrefix = "Logic Pro";
// More than wording: attributeChange recognises a weak guess in the memory by this ending, so the
// text written and the text tested must stay the same.
constexpr std::string_view possibleSuffix = " (possible)";
constexpr std::string_view likelySuffix = " (likely)";
// Both age limits are exclusive: a command aged 10 s is young and one aged 11 s is not; Logic
// counts as just started at 60 s but not at 61 s.
constexpr std::int64_t youngSecs = 11;
constexpr std::int64_t logicStartSecs = 61;
constexpr std::size_t summaryItems = 6;
constexpr std::size_t listedPorts = 8;
constexpr std::size_t evidenceChars = 400;
// Must be lower case, because nameMatch compares them with words of the lowered port name.
constexpr std::array<std::string_view, 6> anonymousWords = {"test",   "port",  "midi",
                                                            "source", "input", "output"};

// Evidence texts.
constexpr std::string_view tagged = "same port name was tagged when it appeared";
constexpr std::string_view mcpPort = "port name belongs to a Claude MCP server";
constexpr std::string_view logicOwnPort = "Logic's own port";
constexpr std::string_view matchesCommand = "port name matches a command it is running: ";
constexpr std::string_view logicInSameBurst = "Logic's own ports changed in the same burst";
constexpr std::string_view onlyLongRunning = "Logic open; only long-running Claude commands: ";
constexpr std::string_view logicNoClaude = "Logic open, no Claude command running";
constexpr std::string_view claudeRunning = "Claude commands running (age): ";

// Who texts.
constexpr std::string_view logicOpening = "Logic opening or quitting";
constexpr std::string_view logicWho = "Logic";
constexpr std::string_view logicLoading = "Logic loading its plugins";
constexpr std::string_view pluginInLogic = "a plugin in Logic (likely)";
constexpr std::string_view nothingKnown = "no Claude command running, Logic closed";

// Sets both the order of the lines and the slots in Groups. The unknown class must stay last,
// since Groups::index sends any class it does not find to the last slot.
constexpr std::array<std::string_view, 4> classOrder = {claudeClass, youClass, hardwareClass, unknownClass};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Runs of blanks give no empty words. The words are views into `text`, which must outlive them.
std::vector<std::string_view> blankSeparated(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // Without a further blank, find returns npos, and min turns that into the end of the text.
        const auto end = std::min(text.find(' ', i), text.size());
        if (end > i) words.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return words;
}

template <typename Range>
std::string joined(const Range& items, std::string_view separator, std::size_t limit = SIZE_MAX) {
    std::string out;
    std::size_t n = 0;
    for (const auto& item : items) {
        if (n == limit) break;
        if (n++ > 0) out += separator;
        out += item;
    }
    return out;
}

// Cuts after `limit` characters without splitting a UTF-8 sequence.
std::string cappedText(std::string text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut can only
        // fall before the first byte of one. With a limit of 3, "abcd" becomes "abc..." and "abc"
        // stays whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == limit) return text.substr(0, i) + "...";
    }
    return text;
}

// Letters and digits; bytes of multi-byte characters count as letters so that accented words hold.
bool wordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
}

// What holds for the whole burst, worked out once. `considered` points into the context's
// sessions, so the context must outlive it.
struct Facts {
    bool logicRunning = false;
    bool logicJustStarted = false;
    bool logicInBurst = false;
    bool anyYoung = false;
    std::vector<const Session*> considered;
    std::string running;
};

// Sorted, so the same sessions give the same text in whatever order they arrive, and the evidence
// set can drop repeats. Each session contributes at most its first six summary items.
std::string runningText(const std::vector<Session>& sessions) {
    std::vector<std::string> texts;
    for (const auto& session : sessions)
        texts.push_back(session.name + ": " + joined(session.summary, " ", summaryItems));
    std::sort(texts.begin(), texts.end());
    return joined(texts, "; ");
}

Facts factsOf(const std::vector<Change>& changes, const Context& context) {
    Facts facts;
    facts.logicRunning = context.logicRunningSecs.has_value();
    facts.logicJustStarted = facts.logicRunning && *context.logicRunningSecs < logicStartSecs;
    // Young sessions push the older ones out; only when none is young are all considered. Ages of
    // 5 and 300 s leave the first session, ages of 300 and 900 s leave both.
    for (const auto& session : context.sessions)
        if (session.youngestSecs < youngSecs) facts.considered.push_back(&session);
    facts.anyYoung = !facts.considered.empty();
    if (!facts.anyYoung)
        for (const auto& session : context.sessions) facts.considered.push_back(&session);
    facts.running = runningText(context.sessions);
    facts.logicInBurst = std::any_of(changes.begin(), changes.end(), [](const Change& change) {
        return startsWith(change.name, logicPrefix);
    });
    return facts;
}

// The sets drop repeated names and evidence and sort them, while ports keep the order in which
// they arrived.
struct Group {
    std::set<std::string> who;
    std::vector<std::string> ports;
    std::set<std::string> evidence;
};

class Groups {
  public:
    void add(std::string_view cls, std::string who, const std::string& port, std::string evidence) {
        auto& group = groups_[index(cls)];
        // A group exists only once something was added to it, which is how attribute knows which
        // classes get no line.
        if (!group) group.emplace();
        group->who.insert(std::move(who));
        if (std::find(group->ports.begin(), group->ports.end(), port) == group->ports.end())
            group->ports.push_back(port);
        // Empty evidence is left out so that the joined text has no blank item between separators.
        if (!evidence.empty()) group->evidence.insert(std::move(evidence));
    }
    const std::optional<Group>& operator[](std::size_t i) const { return groups_[i]; }

    static std::size_t index(std::string_view cls) {
        auto it = std::find(classOrder.begin(), classOrder.end(), cls);
        return it == classOrder.end() ? classOrder.size() - 1
                                      : static_cast<std::size_t>(it - classOrder.begin());
    }

  private:
    std::array<std::optional<Group>, classOrder.size()> groups_;
};

// Finds the latest remembered port of the same family and returns copies of its name and owner.
// "Tiny Synth 1" and "Tiny Synth 2" share the family "tiny synth"; a name of fewer than three
// words has none and finds nothing.
std::optional<std::pair<std::string, Memory::Owner>> sibling(const std::string& port, const Memory& memory,
                                                             double now) {
    const auto own = family(port);
    if (!own) return std::nullopt;
    const std::pair<const std::string, Memory::Owner>* best = nullptr;
    for (const auto& entry : memory.owners) {
        if (entry.first == port || now - entry.second.at > familyWindow || family(entry.first) != own)
            continue;
        // Strictly later wins, so among ports remembered in the same burst the first in name order
        // is taken.
        if (!best || entry.second.at > best->second.at) best = &entry;
    }
    if (!best) return std::nullopt;
    return std::pair{best->first, best->second};
}

// A program's port that no remembered owner or Logic burst explains.
void attributeProgramPort(const std::string& name, const Context& context, const Facts& facts,
                          const Memory& memory, Groups& groups) {
    // The rules run from the most specific evidence to the weakest, and each returns once it
    // applies. Moving one changes the answer for every port that fits several.
    const bool anySession = !context.sessions.empty();
    for (const auto& [port, server] : claudeMCPPorts)
        if (name == port) return groups.add(claudeClass, std::string(server), name, std::string(mcpPort));
    if (startsWith(name, logicPrefix))
        return groups.add(youClass, std::string(logicWho), name, std::string(logicOwnPort));
    // The name is matched against all sessions, young or not, and the evidence lists everything
    // running, not just the session that matched.
    if (auto session = nameMatch(name, context.sessions))
        return groups.add(claudeClass, *session + std::string(likelySuffix), name,
                          std::string(matchesCommand) + facts.running);
    // The owner's text is passed on as remembered, including a "(likely)" or "(possible)" at its
    // end.
    if (auto found = sibling(name, memory, context.now)) {
        const auto& [port, owner] = *found;
        const auto seconds = std::llround(context.now - owner.at);
        return groups.add(owner.cls, owner.who, name,
                          "same app as " + port + ", tagged " + std::to_string(seconds) + " s earlier");
    }
    // Comes before the look at young sessions: while Logic is starting, the port goes to its
    // plug-ins even if a Claude command is young, and the evidence then mentions those commands.
    if (facts.logicJustStarted) {
        std::string evidence = "Logic started " + std::to_string(*context.logicRunningSecs) + " s ago";
        if (anySession) evidence += "; Claude also running: " + facts.running;
        return groups.add(youClass, std::string(logicLoading), name, std::move(evidence));
    }
    // With Logic open and no young command, a plug-in is preferred to the long-running sessions,
    // which appear only in the evidence.
    if (!facts.anyYoung && facts.logicRunning) {
        if (anySession)
            return groups.add(youClass, std::string(pluginInLogic), name,
                              std::string(onlyLongRunning) + facts.running);
        return groups.add(youClass, std::string(pluginInLogic), name, std::string(logicNoClaude));
    }
    // Without sessions none can be young, so a running Logic would have been handled just above.
    // That is why the text may say that Logic is closed.
    if (!anySession) return groups.add(unknownClass, std::string(nothingKnown), name, "");
    // Here either a session is young or Logic is closed with only older sessions. Each considered
    // session is named for the port, so one port can get several names.
    const std::string_view suffix = facts.anyYoung ? likelySuffix : possibleSuffix;
    for (const Session* session : facts.considered)
        groups.add(claudeClass, session->name + std::string(suffix), name,
                   std::string(claudeRunning) + facts.running);
}

void attributeChange(const Change& change, const Context& context, const Facts& facts, const Memory& memory,
                     Groups& groups) {
    const std::string& name = change.name;
    // The driver decides alone, before the memory is consulted. An empty driver text also ends
    // here, as "device driver" without evidence.
    if (!startsWith(change.driver, virtualDriver)) {
        std::string who = contains(change.driver, "Bluetooth") ? "Bluetooth device"
                          : contains(change.driver, "Network") ? "network MIDI"
                                                               : "device driver";
        return groups.add(hardwareClass, std::move(who), name, change.driver);
    }
    const Memory::Owner* owner = nullptr;
    if (name != unknownName)
        if (auto found = memory.owners.find(name); found != memory.owners.end()) owner = &found->second;
    // A remembered Claude owner is reused, except that one ending in "(possible)" is judged again
    // while any session runs. With no session running there is nothing better to go by and the
    // guess stands.
    if (owner && owner->cls == claudeClass &&
        !(!context.sessions.empty() && endsWith(owner->who, possibleSuffix.substr(1))))
        return groups.add(owner->cls, owner->who, name, std::string(tagged));
    if (owner && owner->cls == youClass) return groups.add(youClass, owner->who, name, std::string(tagged));
    // Logic's own ports are let through to the rule that names them as such; the other program
    // ports of the burst are put down to Logic opening or quitting.
    if (facts.logicInBurst && !startsWith(name, logicPrefix))
        return groups.add(youClass, std::string(logicOpening), name, std::string(logicInSameBurst));
    attributeProgramPort(name, context, facts, memory, groups);
}

// Stores Claude's and the user's ports; hardware and unknown ones are judged afresh each time.
// Each port gets the joined names of its whole class in this burst, for example "A (possible), B
// (possible)", even if only one of them was named for it.
void remember(const Groups& groups, double now, Memory& memory) {
    for (std::string_view cls : {claudeClass, youClass}) {
        const auto& group = groups[Groups::index(cls)];
        if (!group) continue;
        const std::string who = joined(group->who, ", ");
        // try_emplace leaves an existing entry alone, so a port keeps its first owner and the time
        // of that first attribution.
        for (const auto& port : group->ports)
            if (port != unknownName)
                memory.owners.try_emplace(port, Memory::Owner{std::string(cls), who, now});
    }
    // Checked after adding: the 501st owner empties the whole map, this burst's ports included.
    if (memory.owners.size() > memoryLimit) memory.owners.clear();
}
}  // namespace

std::vector<Line> attribute(const std::vector<Change>& changes, const Context& context, Memory& memory) {
    // An empty burst returns before the memory is touched.
    if (changes.empty()) return {};
    const Facts facts = factsOf(changes, context);
    Groups groups;
    // Every change has to be attributed before remember runs, because the stored names are those
    // of the finished groups.
    for (const auto& change : changes) attributeChange(change, context, facts, memory, groups);
    remember(groups, context.now, memory);

    std::vector<Line> lines;
    for (std::size_t i = 0; i < classOrder.size(); ++i) {
        if (!groups[i]) continue;
        const Group& group = *groups[i];
        lines.push_back(Line{std::string(classOrder[i]),
                             {group.who.begin(), group.who.end()},
                             group.ports,
                             {group.evidence.begin(), group.evidence.end()}});
    }
    return lines;
}

std::vector<std::string> Line::fields() const {
    std::string ports = joined(this->ports, ", ", listedPorts);
    // Ten ports give the first eight followed by " +2".
    if (this->ports.size() > listedPorts) ports += " +" + std::to_string(this->ports.size() - listedPorts);
    return {cls, joined(who, ", "), std::move(ports), cappedText(joined(evidence, " | "), evidenceChars)};
}

// Takes a bare program name: "(zsh)" counts as "zsh", but "/bin/zsh" is not in the list, so a path
// has to go through exeName first. An empty name and "()" are harmless too.
bool isHarmless(std::string_view program) {
    std::string_view text = trimmed(program);
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
    return text.empty() || std::find(harmless.begin(), harmless.end(), text) != harmless.end();
}

// "/Apps/My Tool/run -v" is cut at " -" and gives "run"; "python3 x.py" does not start with a
// slash, so its first word "python3" is taken. An empty command gives an empty name.
std::string exeName(std::string_view command) {
    std::string_view program;
    if (startsWith(command, "/")) {
        program = command.substr(0, command.find(" -"));
    } else {
        const auto words = blankSeparated(command);
        if (!words.empty()) program = words.front();
    }
    program = trimmed(program);
    const auto slash = program.rfind('/');
    return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

std::optional<std::string> family(std::string_view name) {
    const std::string lowered = ascii::lowered(name);
    // The words are views into `lowered`, which therefore has to live until they are joined.
    // Joining with single blanks makes names that differ only in the number of blanks equal.
    auto words = blankSeparated(lowered);
    if (words.size() < 3) return std::nullopt;
    words.pop_back();
    return joined(words, " ");
}

// Keeps the words of at least four characters that are not anonymous, and looks for them in each
// session's commands. "Tiny Bridge Port 1" keeps "tiny" and "bridge"; a session matches if its
// commands contain "tiny", even inside a longer word.
std::optional<std::string> nameMatch(std::string_view portName, const std::vector<Session>& sessions) {
    const std::string lowered = ascii::lowered(portName);
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < lowered.size();) {
        if (!wordByte(lowered[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < lowered.size() && wordByte(lowered[end])) ++end;
        const std::string_view word(lowered.data() + i, end - i);
        // The length is counted in characters rather than bytes, so an accented letter does not
        // help a short word over the limit.
        if (utf8Length(word) >= 4 &&
            std::find(anonymousWords.begin(), anonymousWords.end(), word) == anonymousWords.end())
            kept.push_back(word);
        i = end;
    }
    // A name such as "MIDI Port 1" has no telling word left and matches nobody.
    if (kept.empty()) return std::nullopt;
    const std::string key =
        kept.size() > 1 ? std::string(kept[0]) + std::string(kept[1]) : std::string(kept[0]);

    std::vector<const Session*> byName;
    for (const auto& session : sessions) byName.push_back(&session);
    // Ordered by name so that the winner among several matching sessions does not depend on the
    // order they were given in.
    std::stable_sort(byName.begin(), byName.end(),
                     [](const Session* a, const Session* b) { return a->name < b->name; });
    for (const Session* session : byName)
        if (contains(session->commandsLower, key) || contains(session->commandsLower, kept[0]))
            return session->name;
    return std::nullopt;
}

}  // namespace roomtrace::PortCause
