#include <gtest/gtest.h>

#include "Support/TestEnv.hpp"
#include "USBSpecsFile.hpp"

using roomtrace::test::TempDir;
using roomtrace::test::writeFile;

// What the table holds is tested with the rules; reading it from the user's file never fails the caller.
TEST(USBSpecsFile, LoadsFromAPathAndNeverFails) {
    TempDir dir;
    writeFile(dir / "usb-specs.json", R"({"comment": "mine", "entries": [
  {"vendor": 4661, "product": 33297, "name": "Keys", "speed": 2, "source": "Owner's manual"},
  {"product": 2, "vendor": 1, "name": "Box", "source": "page", "speed": null, "wording": null}
]})");
    writeFile(dir / "bad.json", "{\"entries\": [");
    EXPECT_EQ(roomtrace::USBSpecsFile::load((dir / "usb-specs.json").string()).entries.size(), 2u);
    EXPECT_TRUE(roomtrace::USBSpecsFile::load((dir / "bad.json").string()).entries.empty());
    EXPECT_TRUE(roomtrace::USBSpecsFile::load((dir / "missing.json").string()).entries.empty());
    EXPECT_TRUE(roomtrace::USBSpecsFile::load(dir.path().string()).entries.empty());
}
