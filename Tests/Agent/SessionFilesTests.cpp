/*
 * Checks which entries of the sessions folder `PortChanges::claudeSessionNames` reads, using real
 * files, a link, a folder and a FIFO. The unwanted ones carry valid JSON where they can, so a
 * wrongly read entry would show up as an extra name.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "Support/TestEnv.hpp"
#include "UniqueFd.hpp"
#include "watchers/PortChanges.hpp"

using namespace roomtrace::agent;
using roomtrace::UniqueFd;
using roomtrace::test::writeFile;
namespace fs = std::filesystem;

namespace {
using Names = std::map<std::int32_t, std::string>;

// Reads the session names on a thread of their own, so that a read that blocks fails the test instead of
// hanging it; a FIFO left waiting for a writer is then opened and closed to let the read end.
Names namesWithin(const std::string& home, const fs::path& fifo) {
    auto reading = std::async(std::launch::async, [&] { return PortChanges::claudeSessionNames(home); });
    if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return reading.get();
    ADD_FAILURE() << "reading the sessions folder blocked";
    // The future from std::async waits for its thread when destroyed, so returning early would
    // hang here. A non-blocking open for writing fails at once while no reader waits, hence the
    // retries; once it succeeds, closing it gives the reader end of file.
    while (reading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return reading.get();
}
}  // namespace

TEST(SessionFiles, OnlyRegularFilesOfAFewKilobytesAreRead) {
    TempDir dir;
    const std::string home = (dir / "home").string();
    const fs::path sessions = dir / "home/.claude/sessions";
    fs::create_directories(sessions / "folder.json");
    writeFile(sessions / "ok.json", R"({"pid": 20, "name": "studio work"})");
    writeFile(dir / "elsewhere.json", R"({"pid": 21, "name": "through a link"})");
    fs::create_symlink(dir / "elsewhere.json", sessions / "link.json");
    // 2 << 20 is 2 MiB of padding inside well-formed JSON, so only the size can rule this file
    // out.
    writeFile(sessions / "huge.json",
              R"({"pid": 22, "name": "huge", "pad": ")" + std::string(2 << 20, 'x') + "\"}");
    const fs::path fifo = sessions / "blocked.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(namesWithin(home, fifo), (Names{{20, "studio work"}}));
}

TEST(SessionFiles, AFolderOfTenThousandSessionsIsReadWhole) {
    TempDir dir;
    const fs::path sessions = dir / "home/.claude/sessions";
    fs::create_directories(sessions);
    // Guards against a cap on the number of entries read.
    for (int pid = 1; pid <= 10000; ++pid)
        writeFile(sessions / (std::to_string(pid) + ".json"), "{\"pid\": " + std::to_string(pid) + "}");
    const auto names = PortChanges::claudeSessionNames((dir / "home").string());
    ASSERT_EQ(names.size(), 10000u);
    EXPECT_EQ(names.at(9999), "Claude session 9999");
}
