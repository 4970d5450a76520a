// The tray icon's StatusNotifierItem as hosts see it on a private session bus: the Status it reports and
// announces, and the new icon it announces when the desktop switches between light and dark.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/live/StatusNotifierItem.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {
namespace trayitem {

using namespace std::chrono_literals;

// A host's connection: reads the item's properties and hears its heardSignals.
class Host {
  public:
    explicit Host(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) {
            bus_ = sd_bus_flush_close_unref(bus_);
            return;
        }
        sd_bus_add_match(bus_, nullptr, "type='signal',interface='org.kde.StatusNotifierItem'", heard, this);
    }
    ~Host() { sd_bus_flush_close_unref(bus_); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool connected() const { return bus_ != nullptr; }

    // The item's Status, asked without blocking: the item answers from this thread's event loop.
    std::string status(const std::string& service) {
        struct Answer {
            bool came = false;
            std::string value;
        } answer;
        auto take = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            auto* got = static_cast<Answer*>(userdata);
            const char* value = nullptr;
            if (!sd_bus_message_is_method_error(reply, nullptr) &&
                sd_bus_message_read(reply, "v", "s", &value) >= 0)
                got->value = value;
            got->came = true;
            return 0;
        };
        sd_bus_slot* slot = nullptr;
        if (sd_bus_call_method_async(bus_, &slot, service.c_str(), "/StatusNotifierItem",
                                     "org.freedesktop.DBus.Properties", "Get", take, &answer, "ss",
                                     "org.kde.StatusNotifierItem", "Status") < 0)
            return {};
        waitWithEvents(
            [&] {
                drain();
                return answer.came;
            },
            10s);
        sd_bus_slot_unref(slot);
        return answer.value;
    }

    // Sends a signal as a desktop component would.
    void send(const char* path, const char* interface, const char* member, const char* types, auto... args) {
        sd_bus_emit_signal(bus_, path, interface, member, types, args...);
        sd_bus_flush(bus_);
    }

    // Reads what has arrived, without waiting.
    void drain() {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }

    // Each signal heard, as its member and, for NewStatus, its argument.
    std::vector<std::string> heardSignals;

  private:
    static int heard(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Host*>(userdata);
        std::string line = sd_bus_message_get_member(m);
        const char* argument = nullptr;
        if (line == "NewStatus" && sd_bus_message_read(m, "s", &argument) >= 0)
            line += std::string(" ") + argument;
        self->heardSignals.push_back(line);
        return 0;
    }

    sd_bus* bus_ = nullptr;
};

struct ItemOnBus : ::testing::Test {
    TempDir dir;
    PrivateBus bus{dir / "bus"};
    QtEventLoop loop;
    std::optional<StatusNotifierItem> item;
    std::optional<Host> host;

    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
        item.emplace(loop, bus.address(), "stagewarden", "Stagewarden", StatusNotifierItem::Handlers{});
        ASSERT_FALSE(item->service().empty());
        host.emplace(bus.address());
        ASSERT_TRUE(host->connected());
    }

    // Waits until the host has heard `member` (with its argument) `times` times in all.
    bool hears(const std::string& member, std::size_t times = 1) {
        return waitWithEvents(
            [&] {
                host->drain();
                return std::size_t(
                           std::count(host->heardSignals.begin(), host->heardSignals.end(), member)) >= times;
            },
            10s);
    }
};

TEST_F(ItemOnBus, StatusNeedsAttentionWhileBadAndAnnouncesEachChangeOnce) {
    EXPECT_EQ(host->status(item->service()), "Active");
    struct Step {
        bool attention;
        const char* status;
    };
    const Step steps[] = {
        {true, "NeedsAttention"}, {true, "NeedsAttention"}, {false, "Active"}, {false, "Active"}};
    for (const Step& step : steps) {
        item->setNeedsAttention(step.attention);
        runEvents(10ms);
        EXPECT_EQ(host->status(item->service()), step.status);
    }
    ASSERT_TRUE(hears("NewStatus Active"));
    EXPECT_EQ(host->heardSignals, (std::vector<std::string>{"NewStatus NeedsAttention", "NewStatus Active"}));
}

TEST_F(ItemOnBus, DesktopColourSchemeSwitchAnnouncesANewIcon) {
    // The match rules are taken by the bus without waiting: a round trip on the item's connection's
    // behalf is not something the test can see, so the first announcement is sent until it is heard.
    ASSERT_TRUE(waitWithEvents(
        [&] {
            host->send("/KGlobalSettings", "org.kde.KGlobalSettings", "notifyChange", "ii", 0, 0);
            return waitWithEvents(
                [&] {
                    host->drain();
                    return !host->heardSignals.empty();
                },
                1s);
        },
        20s))
        << "no new icon after KDE's palette change";
    host->drain();
    host->heardSignals.clear();
    // Other settings KDE announces (fonts, style) keep the icon; the portal's light/dark preference
    // announces it too.
    host->send("/KGlobalSettings", "org.kde.KGlobalSettings", "notifyChange", "ii", 2, 0);
    host->send("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged", "ssv",
               "org.freedesktop.appearance", "color-scheme", "u", 1u);
    host->send("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged", "ssv",
               "org.gnome.desktop.interface", "clock-format", "s", "24h");
    host->send("/KGlobalSettings", "org.kde.KGlobalSettings", "notifyChange", "ii", 0, 0);
    ASSERT_TRUE(hears("NewIcon", 2));
    runEvents(50ms);
    host->drain();
    EXPECT_EQ(host->heardSignals, (std::vector<std::string>{"NewIcon", "NewIcon"}));
}

}  // namespace trayitem
}  // namespace roomtrace::test
