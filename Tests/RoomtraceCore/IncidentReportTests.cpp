/*
 * Checks the incident report from both ends: the text built from a click time, status cards and
 * events, and the files that saving leaves in a folder. The text tests compare headings, spacing
 * and clock times literally, so the zone named for each test's temporary folder has to match the
 * local times it expects. The save tests rely on one shared click time, because a report's name
 * comes from the local second and the kind, and two saves in one second compete for the same name.
 * The failure tests then look at what stays on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "IncidentReport.hpp"
#include "Support/Events.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using namespace roomtrace::test;
using Level = Card::Level;

namespace {

// 2026-03-01 14:05:09.250 in Berlin.
double click() { return LogTime::named("Europe/Berlin").fromLocal(2026, 3, 1, 14, 5, 9) + 0.25; }

}  // namespace

TEST(IncidentReport, Text) {
    TempDir dir("Europe/Berlin");
    // Each level appears once, to pin its word in the report. The last card has no advice, yet its
    // line still ends in the full stop and space that come before advice.
    Quaylamp status{{Card{"Recorder", Level::ok, "Recording", "Last event 5 s ago."},
                     Card{"Logic", Level::idle, "Closed", "Safe to install or update plugins."},
                     Card{"CS12", Level::bad, "Not on USB", "Unplug it."},
                     Card{"USB", Level::warn, "Keys", ""}}};
    // The first event is a millisecond too old and the last a millisecond too late, so neither may
    // appear. The three PRESENT kinds are inside the window but are left out of both the timeline
    // and the hubtrail section. The recorder's WAKE reaches the timeline and neither log section.
    std::vector<Event> events = {
        event({.time = click() - 600.001, .kind = "JOIN", .fields = {"Too old"}}),
        event({.time = click() - 600, .kind = "JOIN", .fields = {"Keys"}}),
        event({.time = click() - 300, .kind = "PRESENT", .fields = {"Keys", "1234:5678"}}),
        event({.time = click() - 299, .kind = "MIDI_PRESENT", .fields = {"Keys"}}),
        event({.time = click() - 298, .kind = "AUDIO_PRESENT", .fields = {"Scarlett"}}),
        event({.time = click() - 120, .kind = "AUDIO_OVERLOAD", .fields = {"2", "CPU", "Scarlett"}}),
        event({.time = click() - 60, .kind = "SLEEP"}),
        Event(click() - 30.5, Source::controlCore, "CC_ATTACH", {"Attached client"}),
        Event(click() - 10, Source::controlCore, "CC"),
        Event(click() - 1, Source::recorder, "WAKE"),
        event({.time = click(), .kind = "LEAVE", .fields = {"Keys", "1234:5678", "Bus 1"}}),
        event({.time = click() - (-0.001), .kind = "JOIN", .fields = {"After the click"}}),
    };
    // The timeline and the ControlCore section cut the time to whole seconds: 30.5 s before
    // 14:05:09.250 is 14:04:38.750, shown as 14:04:38. Only the hubtrail section keeps
    // milliseconds. An event without fields keeps the two spaces after its kind or time.
    EXPECT_EQ(IncidentReport::text(click(), "audio", status, events),
              "INCIDENT 2026-03-01 14:05:09: Audio crackle or dropout\n"
              "\n"
              "== Status at the click ==\n"
              "OK    Recorder: Recording. Last event 5 s ago.\n"
              "IDLE  Logic: Closed. Safe to install or update plugins.\n"
              "BAD   CS12: Not on USB. Unplug it.\n"
              "WARN  USB: Keys. \n"
              "\n"
              "== What happened, last 10 min ==\n"
              "13:55:09  Keys connected\n"
              "14:03:09  Audio overload x2  (CPU on Scarlett)\n"
              "14:04:09  Mac went to sleep\n"
              "14:04:38  Logic reset the CS12\n"
              "14:05:08  Mac woke up\n"
              "14:05:09  Keys disconnected\n"
              "\n"
              "== hubtrail, last 10 min ==\n"
              "13:55:09.250  JOIN  Keys\n"
              "14:03:09.250  AUDIO_OVERLOAD  2  CPU  Scarlett\n"
              "14:04:09.250  SLEEP  \n"
              "14:05:09.250  LEAVE  Keys  1234:5678  Bus 1\n"
              "\n"
              "== ControlCore (CS12 helper), last 10 min ==\n"
              "14:04:38  Attached client\n"
              "14:04:59  \n"
              "\n"
              "Saved by Stagewarden.\n");
}

// A store written before names were cleaned where they enter may hold a name with a line feed and escape
// sequences: the report shows them visibly and keeps one line per entry.
TEST(IncidentReport, StoredControlCharactersAreShownVisibly) {
    TempDir dir("Europe/Berlin");
    // Holds a line feed, a terminal title sequence, a clear-screen sequence and U+009B, a control
    // character written as two bytes in UTF-8.
    const std::string hostile = "Keys\nfake line\x1b]0;PWNED\x07\x1b[2J\xc2\x9b";
    const std::string shown = "Keys\\x0afake line\\e]0;PWNED\\x07\\e[2J\\u009b";
    Quaylamp status{{Card{"USB", Level::warn, hostile, ""}}};
    const std::string text = IncidentReport::text(
        click(), "audio", status,
        {event({.time = click() - 60, .kind = "JOIN", .fields = {hostile, "1234:5678"}})});
    EXPECT_EQ(text.find("fake line\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // The name reaches the report by three routes, the status card, the timeline sentence and the
    // raw event line, and each must escape it the same way.
    EXPECT_NE(text.find("WARN  USB: " + shown + ". \n"), std::string::npos) << text;
    EXPECT_NE(text.find("  " + shown + " connected\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  JOIN  " + shown + "  1234:5678\n"), std::string::npos) << text;
}

// The only event is 601 s before the click, one second outside the window. An empty timeline says
// "nothing notable", while the empty log sections keep just their headings.
TEST(IncidentReport, EmptyWindowAndUnknownKind) {
    TempDir dir("UTC");
    std::string text =
        IncidentReport::text(0, "lights", Quaylamp{}, {Event(-601, Source::hubTrail, "SLEEP")});
    EXPECT_EQ(
        text,
        "INCIDENT 1970-01-01 00:00:00: lights\n\n== Status at the click ==\n\n== What happened, last 10 min "
        "==\nnothing notable\n\n== hubtrail, last 10 min ==\n\n== ControlCore (CS12 helper), last 10 min "
        "==\n\nSaved by Stagewarden.\n");
    // Labels match by exact case; a kind without one, such as "CS12" or "lights", is shown as it
    // was given.
    EXPECT_EQ(IncidentReport::label("cs12"), "CS12 stopped");
    EXPECT_EQ(IncidentReport::label("CS12"), "CS12");
}

TEST(IncidentReport, SavesWithoutOverwriting) {
    TempDir dir("Europe/Berlin");
    // Neither folder exists yet, so the first save has to make both levels.
    auto folder = dir / "logs/incidents";
    EXPECT_EQ(IncidentReport::save(folder, click(), "cs12", "first\n").value(), "2026-03-01_140509_cs12.txt");
    // Half a second later is 14:05:09.750, still the same second, so the name is taken and the
    // suffix 2 follows the kind directly: cs12 becomes cs122.
    EXPECT_EQ(IncidentReport::save(folder, click() + 0.5, "cs12", "second\n").value(),
              "2026-03-01_140509_cs122.txt");
    EXPECT_EQ(IncidentReport::save(folder, click(), "other", "third\n").value(),
              "2026-03-01_140509_other.txt");
    EXPECT_EQ(readFile(folder / "2026-03-01_140509_cs12.txt"), "first\n");
    EXPECT_EQ(readFile(folder / "2026-03-01_140509_cs122.txt"), "second\n");
    EXPECT_EQ(readFile(folder / "incidents.log"),
              "2026-03-01 14:05:09\tcs12\t2026-03-01_140509_cs12.txt\n"
              "2026-03-01 14:05:09\tcs12\t2026-03-01_140509_cs122.txt\n"
              "2026-03-01 14:05:09\tother\t2026-03-01_140509_other.txt\n");
    EXPECT_EQ(fileMode(folder / "2026-03-01_140509_cs12.txt"), 0600u);
    EXPECT_EQ(fileMode(folder / "incidents.log"), 0600u);
}

TEST(IncidentReport, FoldersMadeAreNeverOpenToOthersWhateverTheUmask) {
    TempDir dir("Europe/Berlin");
    // With no mask, the modes seen below are exactly those the save asks for.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(IncidentReport::save(dir / "logs/incidents", click(), "cs12", "x\n").ok());
    ::umask(old);
    EXPECT_EQ(fileMode(dir / "logs"), 0755u);
    EXPECT_EQ(fileMode(dir / "logs/incidents"), 0755u);
}

TEST(IncidentReport, ExistingIndexKeepsItsMode) {
    TempDir dir("Europe/Berlin");
    writeFile(dir / "incidents.log", "old\n");
    ::chmod((dir / "incidents.log").c_str(), 0644);
    // The 0600 of a new index is not forced on one that exists; the new line goes after the old
    // content.
    ASSERT_TRUE(IncidentReport::save(dir.path(), click(), "device", "x\n").ok());
    EXPECT_EQ(fileMode(dir / "incidents.log"), 0644u);
    EXPECT_EQ(readFile(dir / "incidents.log"),
              "old\n2026-03-01 14:05:09\tdevice\t2026-03-01_140509_device.txt\n");
}

TEST(IncidentReport, HundredthReportOfASecondFails) {
    TempDir dir("Europe/Berlin");
    writeFile(dir / "2026-03-01_140509_audio.txt", "kept\n");
    // Together with the name without a suffix this takes all 99 names.
    for (int n = 2; n <= 99; ++n)
        writeFile(dir / ("2026-03-01_140509_audio" + std::to_string(n) + ".txt"), "kept\n");
    EXPECT_EQ(IncidentReport::save(dir.path(), click(), "audio", "lost\n").error(),
              Error("could not write the incident report: Input/output error"));
    // A save that finds no name must not leave an index line for a report that was never written.
    EXPECT_FALSE(std::filesystem::exists(dir / "incidents.log"));
    EXPECT_EQ(readFile(dir / "2026-03-01_140509_audio99.txt"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "2026-03-01_140509_audio100.txt"));
}

TEST(IncidentReport, FolderThatCannotBeMadeFails) {
    TempDir dir("Europe/Berlin");
    // A regular file stands where a parent folder is needed.
    writeFile(dir / "file", "");
    EXPECT_FALSE(IncidentReport::save(dir / "file/incidents", click(), "cs12", "x\n").ok());
}

TEST(IncidentReport, IndexFailureKeepsTheReport) {
    TempDir dir("Europe/Berlin");
    // A folder under the index's name makes opening it fail with EISDIR, after the report itself
    // has been written.
    std::filesystem::create_directory(dir / "incidents.log");
    EXPECT_EQ(IncidentReport::save(dir.path(), click(), "cs12", "x\n").error(),
              Error::fromErrno("could not open " + (dir / "incidents.log").string(), EISDIR));
    EXPECT_EQ(readFile(dir / "2026-03-01_140509_cs12.txt"), "x\n");
}

// Logic restarted between two process looks: the report's timeline counts the old copy's own time
// whichever of the two lines the log holds first.
TEST(IncidentReport, LogicRestartedWithinOneLook) {
    TempDir dir("Europe/Berlin");
    const double restart = click() - 60;
    auto proc = [](double time, const char* kind, std::vector<std::string> fields) {
        return event({.time = time, .kind = kind, .fields = std::move(fields)});
    };
    const Event opened = proc(click() - 400, "PROC_START", {"Logic Pro", "pid 2001"});
    const Event second = proc(restart, "PROC_START", {"Logic Pro", "pid 2002"});
    // The old copy ran from 400 s to 60 s before the click, 340 s, shown as 5 whole minutes.
    // Counted from the second start, which shares this instant, it would be 0 s.
    const Event ended = proc(restart, "PROC_END", {"Logic Pro", "pid 2001", "ran 340 s"});
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::string timeline;
    } cases[] = {
        {"start then end",
         {opened, second, ended},
         "13:58:29  Logic opened\n14:04:09  Logic opened\n14:04:09  Logic quit after 5 mins\n"},
        {"end then start",
         {opened, ended, second},
         "13:58:29  Logic opened\n14:04:09  Logic quit after 5 mins\n14:04:09  Logic opened\n"},
    };
    for (const auto& c : cases) {
        const std::string text = IncidentReport::text(click(), "cs12", Quaylamp{}, c.events);
        // The heading before and the blank line after make this match the whole timeline, so an
        // extra or reordered line fails.
        EXPECT_NE(text.find("== What happened, last 10 min ==\n" + c.timeline + "\n"), std::string::npos)
            << c.name << "\n"
            << text;
    }
}
