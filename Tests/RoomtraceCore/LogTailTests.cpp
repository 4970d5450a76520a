#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "LogTail.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::appendFile;
using roomtrace::test::writeFile;
using Resume = LogTail::Resume;

TEST(LogTail, FollowsAppendsAndWaitsForWholeLines) {
    TempDir dir;
    auto path = (dir / "log").string();
    writeFile(path, "a\nb\n");
    LogTail tail;
    auto r = tail.read(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "a\nb\n");
    EXPECT_EQ(r->how, Resume::fromStart);
    EXPECT_EQ(tail.offset, 4u);
    EXPECT_EQ(tail.signature, "a\nb\n");

    appendFile(path, "c\n");
    r = tail.read(path);
    EXPECT_EQ(r->text, "c\n");
    EXPECT_EQ(r->how, Resume::appended);
    EXPECT_EQ(tail.offset, 6u);
    EXPECT_EQ(tail.signature, "a\nb\nc\n");

    appendFile(path, "d");
    r = tail.read(path);
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(tail.offset, 6u);
    appendFile(path, "\ne\n");
    r = tail.read(path);
    EXPECT_EQ(r->text, "d\ne\n");
    EXPECT_EQ(tail.signature, "c\nd\ne\n");
}

TEST(LogTail, FindsItsPlaceAfterTheFileChanged) {
    struct Case {
        const char* name;
        std::string before, after, text;
        Resume how;
    } cases[] = {
        {"trimmed at the front", "1\n2\n3\n4\n", "3\n4\n5\n", "5\n", Resume::afterTrim},
        {"only the last line kept", "1\n2\n3\n4\n", "x\n4\n5\n", "5\n", Resume::afterTrim},
        {"replaced", "1\n2\n", "new\nfile\n", "new\nfile\n", Resume::fromStart},
        {"signature twice", "a\nb\n", "x\na\nb\nX\na\nb\nY\n", "Y\n", Resume::afterTrim},
        {"shrunk to nothing", "a\nb\n", "", "", Resume::fromStart},
    };
    for (auto& c : cases) {
        TempDir dir;
        auto path = (dir / "log").string();
        writeFile(path, c.before);
        LogTail tail;
        tail.read(path);
        tail.carry["k"] = 3;
        writeFile(path, c.after);
        auto r = tail.read(path);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->text, c.text) << c.name;
        EXPECT_EQ(r->how, c.how) << c.name;
        EXPECT_EQ(tail.carry.empty(), c.how == Resume::fromStart) << c.name;
    }
}

TEST(LogTail, MissingFileLeavesStateAlone) {
    TempDir dir;
    auto path = (dir / "log").string();
    LogTail tail;
    EXPECT_FALSE(tail.read(path));
    writeFile(path, "a\n");
    tail.read(path);
    auto before = tail;
    std::filesystem::remove(path);
    EXPECT_FALSE(tail.read(path));
    EXPECT_EQ(tail, before);
    writeFile(path, "");
    LogTail fresh;
    auto r = fresh.read(path);
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->how, Resume::fromStart);
    EXPECT_EQ(fresh.offset, 0u);
}

TEST(LogTail, InvalidUtf8LastLineRestartsFromTheBeginning) {
    TempDir dir;
    auto path = (dir / "log").string();
    writeFile(path, "a\nb\xFF\n");
    LogTail tail;
    EXPECT_EQ(tail.read(path)->text, "a\nb\xEF\xBF\xBD\n");
    EXPECT_EQ(tail.read(path)->how, Resume::fromStart);
    // Once a further line is read, its place is found again by that line and nothing is read twice.
    appendFile(path, "c\n");
    EXPECT_EQ(tail.read(path)->how, Resume::fromStart);
    auto again = tail.read(path);
    EXPECT_EQ(again->how, Resume::afterTrim);
    EXPECT_EQ(again->text, "");
}

TEST(LogTail, AppendedReadCostsOnlySignatureAndNewBytes) {
    TempDir dir;
    auto path = (dir / "big").string();
    std::string line = "2025-03-14 21:07:05.250\tLOAD\t0.42\t1.5\t12\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    writeFile(path, "");
    for (int i = 0; i < 8; ++i) appendFile(path, block);
    LogTail tail;
    tail.read(path);
    appendFile(path, "new one\nnew two\n");
    auto r = tail.read(path);
    EXPECT_EQ(r->how, Resume::appended);
    EXPECT_EQ(r->text, "new one\nnew two\n");
    // The remembered lines with the byte before them (it must end a line), then the new bytes.
    EXPECT_EQ(r->bytesRead, 3 * line.size() + 1 + 16);
}

TEST(LogTail, JsonForm) {
    LogTail tail;
    tail.offset = 42;
    tail.signature = "a/b\n";
    tail.carry = {{"1.0|hubtrail|A|", 2}};
    auto back = LogTail::fromJson(tail.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tail);
    tail.places = {{70000, -1.5}, {140000, 1700000000.123}};
    EXPECT_EQ(LogTail::fromJson(tail.toJson()), tail);
    for (std::string bad :
         {"", "[]", "{\"offset\":1,\"signature\":\"\"}", "{\"offset\":-1,\"signature\":\"\",\"carry\":{}}",
          "{\"offset\":\"1\",\"signature\":\"\",\"carry\":{}}",
          "{\"offset\":1,\"signature\":\"\",\"carry\":{\"k\":\"x\"}}"})
        EXPECT_FALSE(LogTail::fromJson(bad)) << bad;
    EXPECT_TRUE(LogTail::fromJson("{\"carry\":{},\"signature\":\"s\",\"offset\":0}"));
    // A form of the keys this build does not know is no place.
    EXPECT_FALSE(LogTail::fromJson("{\"carry\":{},\"signature\":\"s\",\"offset\":0,\"repeatKeys\":3}"));
    EXPECT_FALSE(LogTail::fromJson("{\"carry\":{},\"signature\":\"s\",\"offset\":0,\"repeatKeys\":\"2\"}"));
}

// The places are an addition an older tail lacks: a list that does not read as one is no places, and the
// rest of the tail is kept.
TEST(LogTail, PlacesThatDoNotReadAreNone) {
    for (std::string places :
         {"\"x\"", "[[1]]", "[[-1,5]]", "[[1,\"5\"]]", "[[1,5.5]]", "[[2,5],[1,6]]", "[[1,6],[2,5]]", "{}",
          "[[1,1000000000000000001]]", "[[1,18446744073709551615]]"}) {
        auto tail = LogTail::fromJson(R"({"carry":{},"offset":9,"signature":"s\n","places":)" + places + "}");
        ASSERT_TRUE(tail) << places;
        EXPECT_EQ(tail->offset, 9u) << places;
        EXPECT_TRUE(tail->places.empty()) << places;
    }
    auto tail = LogTail::fromJson(R"({"carry":{},"offset":9,"signature":"s\n","places":[[1,5],[2,5]]})");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->places, (std::vector<LogTail::Place>{{1, 0.005}, {2, 0.005}}));
}

// Places are places in the file as it stood: a read that does not go on where the last ended drops them.
TEST(LogTail, PlacesGoWhenTheFileIsNotTheSame) {
    struct Case {
        const char* name;
        std::string replaced;
        Resume how;
    } cases[] = {
        {"appended", "a\nb\nc\n", Resume::appended},
        {"moved", "zz\na\nb\nc\n", Resume::afterTrim},
        {"replaced", "x\n", Resume::fromStart},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = (dir / "log").string();
        writeFile(path, "a\nb\n");
        LogTail tail;
        tail.read(path);
        tail.places = {{1, 5}};
        writeFile(path, c.replaced);
        ASSERT_EQ(tail.read(path)->how, c.how) << c.name;
        EXPECT_EQ(tail.places.empty(), c.how != Resume::appended) << c.name;
    }
}

// A place stored before the repeat key changed keeps its counts, under today's keys: the next lines of
// the same millisecond are numbered on from them.
TEST(LogTail, EarlierKeysAreTakenOverInTodaysForm) {
    struct Case {
        const char* earlier;
        Event event;
    } cases[] = {
        {"1.0|hubtrail|STOP|", Event(1, Source::hubTrail, "STOP")},
        {"1.0|hubtrail|JOIN|Keys\t0x14\t\tbus\\1",
         Event(1, Source::hubTrail, "JOIN", {"Keys", "0x14", "", "bus\\1"})},
        {"2.5|controlcore|CC_OTHER|a|b\tc", Event(2.5, Source::controlCore, "CC_OTHER", {"a|b\tc"})},
        {"2.5|controlcore|CC_OTHER|", Event(2.5, Source::controlCore, "CC_OTHER", {""})},
    };
    for (const auto& c : cases) {
        nlohmann::json earlier = {{"offset", 9}, {"signature", "x\n"}, {"carry", {{c.earlier, 3}}}};
        auto tail = LogTail::fromJson(earlier.dump());
        ASSERT_TRUE(tail) << c.earlier;
        EXPECT_EQ(tail->carry, (RepeatCarry{{Event::repeatKey(c.event), 3}})) << c.earlier;
        EXPECT_EQ(tail->offset, 9u);
        // Written again, it is today's form and reads back as it is.
        EXPECT_EQ(LogTail::fromJson(tail->toJson()), tail) << c.earlier;
    }
    // A key that was never one stays as it was, and is dropped by its time like any other.
    auto odd = LogTail::fromJson(R"({"offset":0,"signature":"","carry":{"not a key":1}})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->carry, (RepeatCarry{{"not a key", 1}}));
}

// The place is found only where the remembered lines begin a line: found inside a longer line of a file
// that took the log's place ("b" inside "ab"), resuming after it would lose the lines before, so the new
// file is read from its start.
TEST(LogTail, RememberedLinesInsideALongerLineAreNotThePlace) {
    struct Case {
        const char* name;
        std::string first, replaced;
    } cases[] = {
        {"found by the search", "b\n", "xxab\nc\n"},
        {"found by the search at the end", "b\n", "ab\n"},
        {"the last line after other bytes", "q\na\nb\nc\n", "zzc\nd\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = (dir / "log").string();
        writeFile(path, c.first);
        LogTail tail;
        ASSERT_EQ(tail.read(path)->text, c.first) << c.name;
        tail.carry = {{"1.0|hubtrail|A", 1}};
        writeFile(path, c.replaced);
        const auto r = tail.read(path);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->how, Resume::fromStart) << c.name;
        EXPECT_EQ(r->text, c.replaced) << c.name;
        EXPECT_TRUE(tail.carry.empty()) << c.name;
    }
    {
        // A stored place whose line ends a longer line at its offset: not the place either.
        TempDir dir;
        const auto path = (dir / "log").string();
        writeFile(path, "xab\ncd\n");
        LogTail tail;
        tail.offset = 4;
        tail.signature = "b\n";
        const auto r = tail.read(path);
        EXPECT_EQ(r->how, Resume::fromStart);
        EXPECT_EQ(r->text, "xab\ncd\n");
    }
    // Where they do begin a line, the place is found as before.
    TempDir dir;
    const auto path = (dir / "log").string();
    writeFile(path, "a\nb\n");
    LogTail tail;
    tail.read(path);
    writeFile(path, "ab\nzz\nb\nc\n");
    const auto r = tail.read(path);
    EXPECT_EQ(r->how, Resume::afterTrim);
    EXPECT_EQ(r->text, "c\n");
}

// The stored form is byte for byte what the JSON library writes, whatever the texts hold.
TEST(LogTail, JsonFormIsTheLibrarysText) {
    const char raw[] = "nul \0 bell \a bs \b tab \t nl \n vt \v ff \f cr \r esc \x1b us \x1f del \x7f";
    const std::string controls(raw, sizeof raw - 1);
    struct Case {
        std::uint64_t offset;
        std::string signature;
        RepeatCarry carry;
        std::vector<LogTail::Place> places = {};
    } cases[] = {
        {0, "", {}},
        {42, "a/b \"q\" back\\slash\n", {{"1.0|hubtrail|A|", 2}}},
        {UINT64_MAX, "x\n", {}, {{65536, 1700000000.5}, {UINT64_MAX - 1, 1e12}}},
        {UINT64_MAX, controls, {{controls, -1}, {"Zürich ✓ 🎹", INT64_MAX}, {"", 0}, {"z", INT64_MIN}}},
        {7, "cut \xe2\x9c in the middle\n", {{"bad \xff byte", 1}}},
    };
    for (const auto& c : cases) {
        LogTail tail;
        tail.offset = c.offset;
        tail.signature = c.signature;
        tail.carry = c.carry;
        tail.places = c.places;
        nlohmann::json json = {
            {"offset", c.offset}, {"signature", c.signature}, {"carry", c.carry}, {"repeatKeys", 2}};
        for (const auto& place : c.places)
            json["places"].push_back({place.offset, std::llround(place.newestBefore * 1000)});
        EXPECT_EQ(tail.toJson(), json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << c.signature;
    }
}

TEST(LogTail, SomethingOtherThanARegularFileIsSkippedLikeAMissingOne) {
    TempDir dir;
    std::filesystem::create_directories(dir / "folder.log");
    for (auto path : {(dir / "folder.log").string(), std::string("/dev/null")}) {
        LogTail tail;
        tail.offset = 6;
        tail.signature = "a\nb\n";
        const LogTail before = tail;
        EXPECT_EQ(tail.read(path), std::nullopt) << path;
        EXPECT_EQ(tail, before) << path;
    }
}

TEST(LogTail, SignatureIsTheLastThreeLinesEmptyOnesIncluded) {
    struct Case {
        std::string text, signature;
    } cases[] = {
        {"\na\n", "\na\n"}, {"x\n\n\n", "x\n\n\n"}, {"1\n2\n3\n4\n5\n", "3\n4\n5\n"},
        {"\n", "\n"},       {"\n\n\n\n", "\n\n\n"}, {"1\n\n3\n4", "1\n\n3\n"},
    };
    for (auto& c : cases) {
        TempDir dir;
        writeFile(dir / "log", c.text);
        LogTail tail;
        tail.read((dir / "log").string());
        EXPECT_EQ(tail.signature, c.signature) << c.text;
    }
}
