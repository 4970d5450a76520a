/*
 * Checks LogWriter against real files in a temporary folder, reading the whole file back after
 * each sequence of writes so that a stray or lost byte shows. A clock fixed at one instant gives
 * each expected line the same time stamp. Failures come from two sources: a process file-size
 * limit, and a replacement for write(2) handed to `open` as its last argument. The error stream is
 * compared as well, because the writer reports a failed line there and then carries on with later
 * ones.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>

#include "LogWriter.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace::agent;
using roomtrace::Error;
using roomtrace::test::readFile;
using roomtrace::test::writeFile;

namespace {
// 2025-03-15 12:34:56.789 in Berlin (UTC+1).
constexpr double kTime = 1742038496.789;

// Unwraps the opened writer. A failed open is recorded without ending the calling test and comes
// back as null, so callers assert the pointer before they write. The clock lambda copies `time`
// because the writer calls it long after this function has returned.
std::unique_ptr<LogWriter> openOrFail(const std::string& path, std::ostream& errors, double time = kTime) {
    auto opened = LogWriter::open(
        path, [time] { return time; }, errors);
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        return nullptr;
    }
    return std::move(opened).value();
}
}  // namespace

TEST(LogWriter, LineIsLocalTimeKeywordAndFieldsWithOutsideBreaksBlanked) {
    TempDir dir;
    // Each break character becomes one space, so "\r\n" leaves two, while the two-byte NEL and the
    // three-byte separators leave one each. The last case guards the byte matching: an em dash (E2
    // 80 94) shares its first two bytes with LINE SEPARATOR (E2 80 A8) and must survive. The
    // literal is cut into pieces because a hex escape takes in every hex digit that follows, so
    // "\x85d" would not be NEL and then "d".
    struct Case {
        std::vector<std::string> parts;
        std::string expected;
    } cases[] = {
        {{"STOP"}, "2025-03-15 12:34:56.789\tSTOP\n"},
        {{"CC", ""}, "2025-03-15 12:34:56.789\tCC\t\n"},
        {{"MIDI_ADD", "source", "Port\tA\r\nB", "drv"},
         "2025-03-15 12:34:56.789\tMIDI_ADD\tsource\tPort A  B\tdrv\n"},
        {{"KEY\nWORD", "x"}, "2025-03-15 12:34:56.789\tKEY WORD\tx\n"},
        // Line breaks the log reader also splits at: VT, FF, NEL, LINE and PARAGRAPH SEPARATOR.
        {{"CC",
          "a\vb\fc\xC2\x85"
          "d\xE2\x80\xA8"
          "e\xE2\x80\xA9"
          "f"},
         "2025-03-15 12:34:56.789\tCC\ta b c d e f\n"},
        {{"CC", "caf\xC3\xA9 \xE2\x80\x94 ok"}, "2025-03-15 12:34:56.789\tCC\tcaf\xC3\xA9 \xE2\x80\x94 ok\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogWriter::line(kTime, c.parts), c.expected);
}

TEST(LogWriter, AppendsAfterExistingBytesAndCreatesAMissingFile) {
    TempDir dir;
    std::ostringstream errors;
    writeFile(dir / "old.log", "earlier line\n");
    auto writer = openOrFail((dir / "old.log").string(), errors);
    ASSERT_TRUE(writer);
    writer->write({"START", "pid 1"});
    EXPECT_EQ(readFile(dir / "old.log"), "earlier line\n2025-03-15 12:34:56.789\tSTART\tpid 1\n");
    // Nothing is written through this writer: opening alone must create the file.
    auto fresh = openOrFail((dir / "new.log").string(), errors);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(std::filesystem::exists(dir / "new.log"));
    EXPECT_EQ(errors.str(), "");
}

// A log left ending in an unfinished line gets its line feed with the writer's first line, never
// before a line fails and never twice; nothing before it changes.
TEST(LogWriter, UnfinishedLastLineIsEndedOnceWithTheFirstLine) {
    const std::string start = "2025-03-15 12:34:56.789\tSTART\tpid 1\n";
    const std::string next = "2025-03-15 12:34:56.789\tNEXT\n";
    struct Case {
        const char* what;
        std::string before;
        bool firstFails;
        // Cut short to this while the first line fails (none when empty).
        std::optional<std::string> cutTo;
        std::string after;
    } cases[] = {
        {"empty", "", false, {}, start + next},
        {"whole", "a\tLINE\n", false, {}, "a\tLINE\n" + start + next},
        {"torn mid-field",
         "2025-03-15 12:34:56.789\tAUDIO_PRESENT\tScar",
         false,
         {},
         "2025-03-15 12:34:56.789\tAUDIO_PRESENT\tScar\n" + start + next},
        {"torn, first line fails", "torn", true, {}, "torn\n" + next},
        {"torn, emptied while failing", "torn", true, "", next},
        {"torn, cut to whole lines while failing", "whole\ntorn", true, "whole\n", "whole\n" + next},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::ostringstream errors;
        auto path = dir / "hubtrail.log";
        writeFile(path, c.before);
        bool fail = c.firstFails;
        // The replacement write captures `fail` by reference, so the test can turn failing off
        // while the same writer stays open. It sets errno before returning -1, as write(2) does.
        auto opened = LogWriter::open(
            path.string(), [] { return kTime; }, errors,
            [&fail](int fd, const char* bytes, std::size_t size) -> ssize_t {
                if (!fail) return ::write(fd, bytes, size);
                errno = EFBIG;
                return -1;
            });
        ASSERT_TRUE(opened.ok()) << c.what;
        opened.value()->write({"START", "pid 1"});
        // With the first line refused, not even the line feed that ends "torn" may have reached
        // the file.
        if (c.firstFails) {
            EXPECT_EQ(readFile(path), c.before) << c.what;
        }
        // Changes the file behind the open writer. What it saw at opening no longer counts:
        // "whole\ntorn" cut to "whole\n" needs no line feed any more, and adding one would leave a
        // blank line before NEXT.
        if (c.cutTo) writeFile(path, *c.cutTo);
        fail = false;
        opened.value()->write({"NEXT"});
        EXPECT_EQ(readFile(path), c.after) << c.what;
    }
}

TEST(LogWriter, SecondWriterOnTheSameLogIsRefused) {
    TempDir dir;
    std::ostringstream errors;
    std::string path = (dir / "hubtrail.log").string();
    auto first = openOrFail(path, errors);
    // Both writers live in one process, so the refusal cannot rest on a lock owned by the process:
    // a plain fcntl record lock would let the second one in.
    auto second = LogWriter::open(path, LogWriter::wallClock, errors);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), Error("stagewarden-recorder: another copy is already writing the log " + path));
    // Destroying the first writer must release its hold, after which the same path opens again.
    first.reset();
    EXPECT_TRUE(LogWriter::open(path, LogWriter::wallClock, errors).ok());
}

TEST(LogWriter, OpenFailuresNameThePathAndTheReason) {
    TempDir dir;
    std::ostringstream errors;
    // A regular file used as a folder gives ENOTDIR, an absent parent ENOENT and a folder in the
    // log's place EISDIR. The second case also pins that `open` does not create missing parent
    // folders.
    writeFile(dir / "file", "x");
    std::filesystem::create_directories(dir / "folder.log");
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {(dir / "file/hubtrail.log").string(), "Not a directory"},
        {(dir / "missing/hubtrail.log").string(), "No such file or directory"},
        {(dir / "folder.log").string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        auto opened = LogWriter::open(c.path, LogWriter::wallClock, errors);
        ASSERT_FALSE(opened.ok()) << c.path;
        EXPECT_EQ(opened.error(),
                  Error("stagewarden-recorder: cannot open the log " + c.path + ": " + c.reason));
    }
}

TEST(LogWriter, DeletedOrMovedLogIsCreatedAgainBeforeTheNextLine) {
    TempDir dir;
    std::ostringstream errors;
    auto path = dir / "logs/hubtrail.log";
    std::filesystem::create_directories(dir / "logs");
    auto writer = openOrFail(path.string(), errors);
    ASSERT_TRUE(writer);
    writer->write({"ONE"});
    // A rename leaves an open descriptor attached to the moved file, so a writer that only kept
    // its descriptor would add TWO to moved.log. That file must end up holding ONE alone.
    std::filesystem::rename(path, dir / "moved.log");
    writer->write({"TWO"});
    // Takes away the parent folder too, along with the file that received TWO. THREE therefore
    // needs the folder made again, not just the file.
    std::filesystem::remove_all(dir / "logs");
    writer->write({"THREE"});
    EXPECT_EQ(readFile(dir / "moved.log"), "2025-03-15 12:34:56.789\tONE\n");
    EXPECT_EQ(readFile(path), "2025-03-15 12:34:56.789\tTHREE\n");
    EXPECT_EQ(errors.str(), "");
}

TEST(LogWriter, FailedWritesAreSaidOncePerRunLeaveNoTornLineAndWritingGoesOn) {
    TempDir dir;
    std::ostringstream errors;
    auto path = dir / "hubtrail.log";
    auto writer = openOrFail(path.string(), errors);
    ASSERT_TRUE(writer);
    writer->write({"FIRST"});
    // A file-size limit stands in for a full disk: the next two lines would pass it.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. With the hard limit untouched, the process may raise the
    // soft one again without privileges.
    rlimit small = old;
    // The FIRST line takes 30 bytes, so a limit of 40 leaves room for 10 of the 51 bytes in the
    // CUT line. The write is thus cut short before it fails, and those 10 bytes must not remain.
    // SIGXFSZ is ignored because its default action would end the test process instead of letting
    // write(2) return EFBIG.
    small.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    writer->write({"CUT", "this line does not fit"});
    writer->write({"LOST"});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    writer->write({"BACK"});
    writer->write({"MORE"});
    // Two lines were lost in a row, yet one message is expected: CUT starts the run of failures
    // and LOST belongs to it.
    EXPECT_EQ(errors.str(),
              "stagewarden-recorder: cannot write to the log " + path.string() + ": File too large\n");
    EXPECT_EQ(readFile(path),
              "2025-03-15 12:34:56.789\tFIRST\n2025-03-15 12:34:56.789\tBACK\n"
              "2025-03-15 12:34:56.789\tMORE\n");
}

namespace {

// One answer of a scripted write(2): put down the first `bytes` bytes asked for (-1: all of them), or fail
// with `error`, or (neither) write nothing and say nothing.
struct WriteStep {
    int bytes = 0;
    int error = 0;
};
WriteStep part(int bytes) { return {bytes, 0}; }
WriteStep failing(int error) { return {0, error}; }
const WriteStep nothing{0, 0};

}  // namespace

TEST(LogWriter, ShortWritesLeaveWholeLinesAndFailuresNameTheirReason) {
    struct Case {
        const char* what;
        std::vector<WriteStep> steps;
        // Empty when the line goes down whole.
        std::string reason;
    } cases[] = {
        {"one short write", {part(5)}, ""},
        {"two short writes", {part(5), part(3)}, ""},
        {"interrupted between parts", {failing(EINTR), part(4), failing(EINTR), part(1)}, ""},
        {"two short writes, then a full disk",
         {part(5), part(3), failing(ENOSPC)},
         "No space left on device"},
        {"short writes, then nothing at all", {part(5), part(3), nothing}, "short write"},
        {"a full disk at once", {failing(ENOSPC)}, "No space left on device"},
        {"interrupted, then too large", {failing(EINTR), part(10), failing(EFBIG)}, "File too large"},
        {"nothing at once", {nothing}, "short write"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::ostringstream errors;
        auto path = dir / "hubtrail.log";
        std::vector<WriteStep> script;
        auto scripted = [&script](int fd, const char* bytes, std::size_t size) -> ssize_t {
            // Once the steps are used up, calls go to the real write(2). That covers FIRST, NEXT
            // and whatever remains of the CUT line after its scripted short writes.
            if (script.empty()) return ::write(fd, bytes, size);
            WriteStep step = script.front();
            script.erase(script.begin());
            if (step.error != 0) {
                errno = step.error;
                return -1;
            }
            // A call that writes nothing leaves errno as the last call did; a stale reason must not show.
            errno = ENOENT;
            if (step.bytes == 0) return 0;
            // A step of -1 turns into the largest size_t, so the minimum is the full size asked
            // for.
            return ::write(fd, bytes, std::min(size, static_cast<std::size_t>(step.bytes)));
        };
        auto opened = LogWriter::open(
            path.string(), [] { return kTime; }, errors, scripted);
        ASSERT_TRUE(opened.ok()) << c.what;
        auto& writer = *opened.value();
        writer.write({"FIRST"});
        // Loaded only after FIRST is down, so the steps meet the writes of the CUT line alone.
        script = c.steps;
        writer.write({"CUT", "a line long enough to be cut in several places"});
        // Leftover steps would mean the writer stopped early, for instance by taking EINTR for a
        // failure instead of trying again.
        EXPECT_TRUE(script.empty()) << c.what << ": the writer gave up before the script ended";
        writer.write({"NEXT"});
        const std::string first = "2025-03-15 12:34:56.789\tFIRST\n";
        const std::string cut =
            "2025-03-15 12:34:56.789\tCUT\ta line long enough to be cut in several places\n";
        const std::string next = "2025-03-15 12:34:56.789\tNEXT\n";
        if (c.reason.empty()) {
            EXPECT_EQ(readFile(path), first + cut + next) << c.what;
            EXPECT_EQ(errors.str(), "") << c.what;
        } else {
            // In the case of 5 bytes, 3 bytes and then ENOSPC, eight bytes of the line are already
            // in the file when the write fails. They must be gone again, so that NEXT follows
            // FIRST directly.
            EXPECT_EQ(readFile(path), first + next) << c.what;
            EXPECT_EQ(errors.str(), "stagewarden-recorder: cannot write to the log " + path.string() + ": " +
                                        c.reason + "\n")
                << c.what;
        }
    }
}
