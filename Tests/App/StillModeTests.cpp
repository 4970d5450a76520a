// The tray application's one-shot modes, run as the user runs them: the real program, off screen, in the
// simulated studio, with the example log imported into a fresh store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Support/ChildProcess.hpp"
#include "Support/ForeignDatabase.hpp"
#include "Support/RunProcess.hpp"
#include "Support/Spawn.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "Views/PanelView.hpp"
#include "Views/USBMapView.hpp"

namespace roomtrace::test {
namespace stillModeTests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string examples = std::string(ROOMTRACE_FIXTURES) + "/../../Docs/examples";

// A home folder holding the example session's log, and the environment that runs the program in it.
struct AppHome {
    TempDir dir;
    std::map<std::string, std::string> env;

    explicit AppHome(bool withLog = true) {
        fs::create_directories(dir / "home/Library/Logs/Stagewarden");
        fs::create_directories(dir / "runtime");
        ::chmod((dir / "runtime").c_str(), 0700);
        if (withLog)
            fs::copy_file(examples + "/hubtrail.log", dir / "home/Library/Logs/Stagewarden/hubtrail.log");
        env = {{"HOME", (dir / "home").string()},
               {"TZ", "Europe/Berlin"},
               {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
               {"QT_QPA_PLATFORM", "offscreen"},
               {"ROOMTRACE_SIM", examples + "/studio.json"}};
    }
    std::string png(const std::string& name) const { return (dir / name).string(); }
    ProcessResult run(const std::vector<std::string>& args) const {
        return runProcess(bundleProgram("Stagewarden"), args, env);
    }
};

bool isWhite(QColor c) { return c.red() > 235 && c.green() > 235 && c.blue() > 235; }
bool isBlack(QColor c) { return c.red() < 40 && c.green() < 40 && c.blue() < 40 && c.alpha() > 200; }
// The tray icon's own mid grey, which reads on black and on white bars.
bool isShape(QColor c) {
    return std::abs(c.red() - 0x8c) < 24 && std::abs(c.green() - 0x8c) < 24 &&
           std::abs(c.blue() - 0x8c) < 24 && c.alpha() > 200;
}
// Mostly red, orange, green or grey: the level dots' colours told apart by their channels.
bool isRed(QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; }
bool isOrange(QColor c) { return c.red() > 200 && c.green() > 90 && c.green() < 160 && c.blue() < 60; }
bool isGreen(QColor c) { return c.green() > 130 && c.red() < 90 && c.blue() < 110; }

// The status dot of the panel's nth card (0: the first), found down the dots' column below the header
// (nothing else is drawn there): where a card's dot sits depends on how many lines the cards above it wrap
// to in the machine's font.
QColor cardDot(const QImage& image, int card) {
    const int x = 38;
    auto coloured = [&](int y) {
        QColor c = image.pixelColor(x, y);
        const int high = std::max({c.red(), c.green(), c.blue()}),
                  low = std::min({c.red(), c.green(), c.blue()});
        return high - low > 60 || high < 200;  // a coloured dot, or a grey one on the light panel
    };
    int seen = 0;
    const int belowHeader = 80;
    for (int y = belowHeader; y < image.height(); ++y) {
        if (!coloured(y)) continue;
        int end = y;
        while (end + 1 < image.height() && coloured(end + 1)) ++end;
        if (seen++ == card) return image.pixelColor(x, (y + end) / 2);
        y = end;
    }
    return QColor();
}

// An image with more than one colour in it.
bool notBlank(const QImage& image) {
    QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first) return true;
    return false;
}

TEST(StillModes, MenubarSnapshotDrawsTheThreeLevelsWhereTheyDiffer) {
    AppHome home;
    auto png = home.png("icons.png");
    auto result = home.run({"--menubar-snapshot", png});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "wrote " + png + "\n");
    QImage image(QString::fromStdString(png));
    ASSERT_EQ(image.size(), QSize(720, 176));
    // Canvas point (x, y) of icon i, eight pixels to the point, 16 from the top.
    auto at = [&](int i, double x, double y) {
        return image.pixelColor(int((i * 30 + 4) * 8 + x * 8), int(16 + y * 8));
    };
    // The middle pin: a dot of the icon's grey on the ok and warn rings, a hole in the bad disc.
    EXPECT_TRUE(isShape(at(0, 11, 4.4)));
    EXPECT_TRUE(isShape(at(1, 11, 4.4)));
    EXPECT_TRUE(isWhite(at(2, 11, 4.4)));
    // Inside the ring between pins: open for ok and warn, solid for bad.
    EXPECT_TRUE(isWhite(at(0, 13, 7.5)));
    EXPECT_TRUE(isShape(at(2, 13, 7.5)));
    // The badge only on warn.
    EXPECT_TRUE(isWhite(at(0, 18.6, 3.4)));
    EXPECT_TRUE(isShape(at(1, 18.6, 3.4)));
    EXPECT_TRUE(isWhite(at(2, 18.6, 3.4)));
    // The pulse line reaches both edges of every icon at y = 12.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(isShape(at(i, 0.3, 12))) << i;
        EXPECT_TRUE(isShape(at(i, 21.7, 12))) << i;
    }
    // Outside the icons the strip stays white.
    EXPECT_TRUE(isWhite(image.pixelColor(5, 5)));
}

TEST(StillModes, PanelSnapshotLiveAndAtAPastMoment) {
    AppHome home;
    auto live = home.png("live.png"), past = home.png("past.png");
    auto a = home.run({"--snapshot", live});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "wrote " + live + "\n");
    auto b = home.run({"--snapshot", past, "--at", "2026-12-15 20:05:00"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "wrote " + past + "\n");

    QImage now(QString::fromStdString(live)), then(QString::fromStdString(past));
    ASSERT_EQ(now.width(), 2 * PanelView::width);
    ASSERT_EQ(then.width(), 2 * PanelView::width);
    EXPECT_TRUE(notBlank(now));
    // The first card is the Recorder's: not running today (red), quiet at 20:05 that evening (orange).
    EXPECT_TRUE(isRed(cardDot(now, 0))) << cardDot(now, 0).name().toStdString();
    EXPECT_TRUE(isOrange(cardDot(then, 0))) << cardDot(then, 0).name().toStdString();
    // Logic was open then (green), closed now.
    EXPECT_TRUE(isGreen(cardDot(then, 1))) << cardDot(then, 1).name().toStdString();
    EXPECT_FALSE(isGreen(cardDot(now, 1))) << cardDot(now, 1).name().toStdString();
}

TEST(StillModes, MapSnapshotWithEverythingAndTheExampleSlowLink) {
    AppHome home;
    auto plain = home.png("map.png"), all = home.png("all.png");
    auto a = home.run({"--map-snapshot", plain});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "wrote " + plain + "\n");
    auto b = home.run({"--map-snapshot", all, "--all", "--example-slow"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "wrote " + all + "\n");

    QImage midi(QString::fromStdString(plain)), every(QString::fromStdString(all));
    ASSERT_EQ(midi.width(), 2 * USBMapView::width);
    ASSERT_EQ(every.width(), 2 * USBMapView::width);
    EXPECT_TRUE(notBlank(midi));
    // Every device lists more rows than the MIDI gear alone.
    EXPECT_GT(every.height(), midi.height());
    // The SSD behind a USB 2 hub is slowed: its line has the faint red background and the footer is red.
    auto reddish = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 4)
                if (isRed(image.pixelColor(x, y))) ++count;
        return count;
    };
    EXPECT_GT(reddish(every), 0);
}

TEST(StillModes, WelcomeSnapshotShowsTheStartState) {
    AppHome home;
    auto png = home.png("welcome.png");
    auto result = home.run({"--welcome-snapshot", png});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "wrote " + png + "\n");
    QImage image(QString::fromStdString(png));
    EXPECT_EQ(image.width(), 880);
    EXPECT_TRUE(notBlank(image));
    // The header's application icon (64 points at 22, 22): the black mark on its light tile.
    int black = 0, light = 0;
    for (int y = 2 * 22; y < 2 * 86; ++y)
        for (int x = 2 * 22; x < 2 * 86; ++x) {
            QColor c = image.pixelColor(x, y);
            black += isBlack(c);
            light += c.red() > 245 && c.green() > 245;
        }
    EXPECT_GT(black, 1500);
    EXPECT_GT(light, 3000);
    // Nothing was registered by the preview.
    EXPECT_FALSE(fs::exists(home.dir / "home/.config/autostart"));
}

// Under a file-size limit (ulimit -f) the long read of a large log is not ended by SIGXFSZ: the panel is
// drawn, and the store keeps the rows committed before the limit, whole.
TEST(StillModes, PanelSnapshotUnderAFileSizeLimitLeavesAWholeStore) {
    AppHome home(false);
    {
        std::ofstream log(home.dir / "home/Library/Logs/Stagewarden/hubtrail.log", std::ios::binary);
        char line[128];
        for (int i = 0; i < 200'000; ++i) {
            const int ms = i * 50, s = ms / 1000;
            std::snprintf(line, sizeof line, "2026-03-02 %02d:%02d:%02d.%03d\tLOAD\t%d.%02d\t1\t1\n",
                          s / 3600, s / 60 % 60, s % 60, ms % 1000, i % 4, i % 100);
            log << line;
        }
    }
    SpawnSetup setup{.output = home.png("out"), .errors = home.png("err"), .fileSizeLimit = 4 << 20};
    for (const auto& [name, value] : home.env) setup.environment.push_back(name + "=" + value);
    const std::string png = home.png("panel.png");
    const pid_t pid = spawn({bundleProgram("Stagewarden"), "--snapshot", png}, setup);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(
        waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120)));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": "
                                   << readFile(home.png("err"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(home.png("err"));
    EXPECT_EQ(readFile(home.png("out")), "wrote " + png + "\n");
    const auto store = home.dir / "home/Library/Application Support/Roomtrace/events.sqlite";
    const auto counted = runProcess(bundleProgram("roomtrace-cli"), {"count", "--store", store.string()});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const long long rows = std::stoll(counted.out);
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 200'000);
}

TEST(StillModes, OptionOrderAndMissingPaths) {
    AppHome home;
    auto icons = home.png("icons.png"), panel = home.png("panel.png");
    // Both given: only the icon strip is written.
    auto both = home.run({"--snapshot", panel, "--menubar-snapshot", icons});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.out, "wrote " + icons + "\n");
    EXPECT_FALSE(fs::exists(panel));
    // An option without its path is a mistake, not a wish for another job: nothing is drawn.
    auto missing = home.run({"--welcome-snapshot", home.png("welcome.png"), "--menubar-snapshot"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("Stagewarden: --menubar-snapshot needs a PNG path\nUsage: "))
        << missing.err;
    EXPECT_FALSE(fs::exists(home.png("welcome.png")));
}

TEST(StillModes, BadTimeGivesALiveSnapshot) {
    AppHome home;
    auto png = home.png("bad-at.png");
    auto result = home.run({"--snapshot", png, "--at", "yesterday"});
    ASSERT_EQ(result.status, 0) << result.err;
    QImage image(QString::fromStdString(png));
    // Live: the Recorder is not running now.
    EXPECT_TRUE(isRed(image.pixelColor(38, 101)));
    // The time as two arguments: the time of day is an argument of no option, so nothing is drawn.
    fs::remove(png);
    auto split = home.run({"--snapshot", png, "--at", "2026-12-15", "20:05:00"});
    EXPECT_EQ(split.status, 2);
    EXPECT_TRUE(split.err.starts_with("Stagewarden: unknown argument 20:05:00\n")) << split.err;
    EXPECT_FALSE(fs::exists(png));
}

TEST(StillModes, UnwritablePngIsReportedWithStatusOne) {
    AppHome home;
    fs::create_directories(home.dir / "locked");
    ::chmod((home.dir / "locked").c_str(), 0500);
    const bool root = ::geteuid() == 0;
    struct Case {
        std::vector<std::string> mode;
        std::string png;
    };
    std::vector<Case> cases;
    for (const auto& png : {home.png("missing/folder/x.png"), home.png("locked/x.png")}) {
        if (root && png.find("locked") != std::string::npos) continue;  // root writes anywhere
        cases.push_back({{"--menubar-snapshot"}, png});
        cases.push_back({{"--map-snapshot"}, png});
        cases.push_back({{"--welcome-snapshot"}, png});
        cases.push_back({{"--snapshot"}, png});
    }
    for (const auto& c : cases) {
        auto result = home.run({c.mode[0], c.png});
        EXPECT_EQ(result.status, 1) << c.mode[0] << " " << c.png;
        EXPECT_EQ(result.out, "") << c.mode[0];
        EXPECT_NE(result.err.find("cannot write " + c.png + ": "), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(c.png));
    }
    ::chmod((home.dir / "locked").c_str(), 0700);
}

TEST(StillModes, ControlCharactersOfAPathAreShownVisibly) {
    AppHome home;
    const std::string png = home.png("missing\x1b]0;PWNED\x07/x.png");
    auto result = home.run({"--menubar-snapshot", png});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("missing\\e]0;PWNED\\x07/x.png: "), std::string::npos) << result.err;
}

TEST(StillModes, StoreThatCannotBeOpenedStillRendersThePanel) {
    AppHome home;
    // The store's folder is a file.
    fs::create_directories(home.dir / "home/Library/Application Support");
    writeFile(home.dir / "home/Library/Application Support/Roomtrace", "not a folder");
    auto png = home.png("panel.png");
    auto result = home.run({"--snapshot", png});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "wrote " + png + "\n");
    EXPECT_TRUE(notBlank(QImage(QString::fromStdString(png))));
}

TEST(StillModes, MalformedSpecsAndStudioStillRender) {
    AppHome home;
    fs::create_directories(home.dir / "home/Library/Application Support/Roomtrace");
    writeFile(home.dir / "home/Library/Application Support/Roomtrace/usb-specs.json", "{ not json");
    auto png = home.png("map.png");
    auto result = home.run({"--map-snapshot", png, "--all"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "wrote " + png + "\n");
}

TEST(StillModes, NoDisplayNeededForStillImages) {
    AppHome home;
    home.env["QT_QPA_PLATFORM"] = "";
    home.env["DISPLAY"] = "";
    home.env["WAYLAND_DISPLAY"] = "";
    auto png = home.png("icons.png");
    auto result = home.run({"--menubar-snapshot", png});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "wrote " + png + "\n");
}

// An X server of the test's own that lets nobody in: it asks for a key that no client is given. It holds
// its display number while it runs, so the number names a display that cannot be opened, whatever else
// runs on the machine.
struct ClosedDisplay {
    std::optional<ChildProcess> server;
    std::string display;

    explicit ClosedDisplay(const fs::path& folder) {
        // One key of the MIT-MAGIC-COOKIE-1 kind for any address and display, in the authority file's
        // layout: each part a 16-bit big-endian length and its bytes, after the address family.
        auto part = [](std::string_view bytes) {
            return std::string{char(bytes.size() >> 8), char(bytes.size() & 0xFF)} + std::string(bytes);
        };
        const fs::path keys = folder / "server-keys";
        writeFile(keys, std::string("\xFF\xFF") + part("") + part("") + part("MIT-MAGIC-COOKIE-1") +
                            part("stagewarden-test"));
        server.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-auth", keys.string(),
                                                        "-nolisten", "tcp", "-screen", "0", "64x64x24"});
        if (auto number = server->readLine(10s)) display = ":" + *number;
    }
};

TEST(TrayApplication, WithoutADisplaySaysSoInOneLine) {
    AppHome home;
    home.env["QT_QPA_PLATFORM"] = "";
    home.env["DISPLAY"] = "";
    home.env["WAYLAND_DISPLAY"] = "";
    auto result = home.run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Stagewarden: no display"), std::string::npos) << result.err;
    // A display that cannot be opened.
    if (installedProgram("Xvfb").empty())
        GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    ClosedDisplay closed(home.dir.path());
    ASSERT_FALSE(closed.display.empty());
    home.env["DISPLAY"] = closed.display;
    home.env["XAUTHORITY"] = (home.dir / "no-keys").string();
    auto gone = home.run({});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("Stagewarden: cannot open the display " + closed.display + "\n"),
              std::string::npos)
        << gone.err;
}

// The line a still mode prints is its result: when standard output cannot take it, the mode fails.
TEST(StillModes, OutputThatCannotBeWrittenFails) {
    AppHome home;
    auto env = home.env;
    env["STAGEWARDEN"] = bundleProgram("Stagewarden");
    env["PNG"] = home.png("icon.png");
    auto result =
        runProcess("/bin/sh", {"-c", "\"$STAGEWARDEN\" --menubar-snapshot \"$PNG\" > /dev/full"}, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Stagewarden: write error: No space left on device\n");
}

// Another program's database where the store belongs: the panel still renders, and the file is left
// byte for byte as it was, with its mode and without a journal beside it.
TEST(StillModes, AnotherProgramsDatabaseAtTheStorePathIsLeftAsItWas) {
    AppHome home;
    const fs::path store = home.dir / "home/Library/Application Support/Roomtrace/events.sqlite";
    fs::create_directories(store.parent_path());
    test::makeForeignDatabase(store);
    const auto before = test::FileState::of(store);
    auto png = home.png("panel.png");
    auto result = home.run({"--snapshot", png});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::FileState::of(store), before);
}

}  // namespace
}  // namespace stillModeTests
}  // namespace roomtrace::test
