/*
 * Runs the shared event writers on small inputs, gathers the lines they make, and holds each
 * line's field count against the table entry for its kind. A final comparison of the kinds seen
 * makes sure that no expected kind went unmade.
 */
#include <gtest/gtest.h>

#include <set>

#include "EventKinds.hpp"
#include "LoadSampler.hpp"
#include "OverloadParser.hpp"
#include "ProcWatch.hpp"
#include "Support/UsbEntries.hpp"
#include "UsbPowerEvents.hpp"

namespace eventKindsWriters {

using namespace roomtrace;
using roomtrace::test::usbEntry;

// What the shared writers make has as many fields as the table says, for every kind they make.
TEST(EventKinds, WritersMakeTheFieldsTheTableNames) {
    std::vector<EventLine> made;
    UsbPowerEvents usb;
    const auto hub =
        usbEntry({.id = 7, .registryName = "Dock Hub", .vendorId = 0x1234, .locationId = 0x14100000});
    const auto mouse = usbEntry({.id = 8, .productName = "Mouse", .locationId = 0x14110000});
    for (auto& line : usb.present({hub})) made.push_back(line);
    for (auto& line : usb.added({mouse})) made.push_back(line);
    // Only the id is passed here, so anything more the line says about the mouse has to come from
    // the earlier call on the same object.
    for (auto& line : usb.removed({8})) made.push_back(line);
    for (auto message : {PowerMessage::willSleep, PowerMessage::willNotSleep, PowerMessage::hasPoweredOn})
        made.push_back(*UsbPowerEvents::power(message));
    made.push_back(UsbPowerEvents::usbFailed());

    ProcWatch procs("/home/ana");
    const std::string logic = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";
    for (auto& line : procs.look({{930, 1, 5, logic}}, 1000)) made.push_back(line);
    // Pid 930 is missing from this look, which ends it; 931 is new in the next one, which makes a
    // PROC_START where the very first look made a PROC_RUNNING.
    for (auto& line : procs.look({{1, 0, 900, "/sbin/init"}}, 1005)) made.push_back(line);
    for (auto& line : procs.look({{931, 1, 0, logic}}, 1010)) made.push_back(line);

    LoadSampler load;
    made.push_back({std::string(EventKind::load), load.sample({})});
    OverloadParser overloads;
    overloads.line(R"(coreaudiod "issue_type": overload, "cause": "late")");
    made.push_back({std::string(EventKind::audioOverload), *overloads.take()});

    std::set<std::string> kinds;
    for (const auto& line : made) {
        kinds.insert(line.kind);
        const EventKindInfo* kind = findEventKind(line.kind);
        ASSERT_NE(kind, nullptr) << line.kind;
        EXPECT_EQ(line.fields.size(), kind->fieldCount()) << line.kind;
    }
    // Without this, a writer that returned no lines would pass the loop unnoticed.
    EXPECT_EQ(kinds,
              (std::set<std::string>{"PRESENT", "JOIN", "LEAVE", "SLEEP", "NOSLEEP", "WAKE", "HUBTRAIL",
                                     "PROC_RUNNING", "PROC_END", "PROC_START", "LOAD", "AUDIO_OVERLOAD"}));
}

}  // namespace eventKindsWriters
