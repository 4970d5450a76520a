// Registration from the welcome window: the agent and the application itself are registered at login,
// a failure of the agent's registration is shown, one of the application's is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "LoginRegistration.hpp"
#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/FakeDesktop.hpp"
#include "Support/QtLoop.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"
#include "Views/WelcomeView.hpp"

namespace roomtrace::test {
namespace {

// The fake login items answer at once here, so everything can be checked right after start. What
// is already enabled is not registered again, and a failure of the agent does not keep the
// application from being registered.
TEST(Registration, StartRegistersTheAgentAndTheApplication) {
    TempDir dir;
    // Sends the settings to the temporary folder, so the user's own are not touched. It affects
    // only QSettings objects made afterwards, so it has to come first.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path()));
    struct Case {
        const char* name;
        LoginStatus agent, app;
        std::optional<std::string> agentFailure, appFailure;
        int agentRegistrations, appRegistrations;
        std::optional<std::string> problem;
        bool done;
    } cases[] = {
        {"fresh", LoginStatus::notRegistered, LoginStatus::notRegistered, {}, {}, 1, 1, {}, true},
        {"both enabled already", LoginStatus::enabled, LoginStatus::enabled, {}, {}, 0, 0, {}, true},
        {"application fails quietly",
         LoginStatus::notRegistered,
         LoginStatus::notFound,
         {},
         "no program",
         1,
         1,
         {},
         true},
        {"agent fails",
         LoginStatus::notRegistered,
         LoginStatus::notRegistered,
         "no manager",
         {},
         1,
         1,
         "The recorder could not start: no manager",
         false},
    };
    for (const auto& c : cases) {
        // The cases share one settings folder, so a successful case would leave its mark behind
        // and the failing one would read as done.
        QSettings().remove(roomtrace::LoginRegistration::doneKey);
        // Shared, so that the test can read the counts from the same object that the registration
        // is handed.
        auto items = std::make_shared<FakeLoginItems>();
        items->agent = c.agent;
        items->app = c.app;
        items->agentFailure = c.agentFailure;
        items->appFailure = c.appFailure;
        roomtrace::LoginRegistration setup([items] { return items; }, false);
        setup.start();
        EXPECT_EQ(items->agentRegistrations, c.agentRegistrations) << c.name;
        EXPECT_EQ(items->appRegistrations, c.appRegistrations) << c.name;
        EXPECT_EQ(setup.problem(), c.problem) << c.name;
        EXPECT_EQ(roomtrace::LoginRegistration::done(), c.done) << c.name;
    }
}

// The agent's start is waited for while the window goes on: nothing changes until the answer, a second
// ask meanwhile registers nothing more, and the answer shows as an immediate one would.
TEST(Registration, StartWaitsForTheAgentsAnswerWithoutHoldingTheWindow) {
    TempDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path()));
    for (bool fails : {false, true}) {
        QSettings().remove(roomtrace::LoginRegistration::doneKey);
        auto items = std::make_shared<FakeLoginItems>();
        // The fake keeps its reply to the agent's registration until answer() is called, which
        // leaves time to look at the state in between.
        items->answerLater = true;
        if (fails) items->agentFailure = "no manager";
        roomtrace::LoginRegistration setup([items] { return items; }, false);
        int changed = 0;
        QObject::connect(&setup, &roomtrace::LoginRegistration::changed, [&] { ++changed; });
        setup.start();
        setup.start();
        EXPECT_EQ(items->agentRegistrations, 1) << fails;
        // The application's turn comes only after the agent's answer, whether that answer is good
        // or bad.
        EXPECT_EQ(items->appRegistrations, 0) << fails;
        EXPECT_EQ(changed, 0) << fails;
        items->answer();
        EXPECT_EQ(items->appRegistrations, 1) << fails;
        EXPECT_GT(changed, 0) << fails;
        EXPECT_EQ(
            setup.problem(),
            fails ? std::optional<std::string>("The recorder could not start: no manager") : std::nullopt);
        EXPECT_EQ(setup.recorder(), fails ? LoginStatus::notRegistered : LoginStatus::enabled);
        EXPECT_EQ(roomtrace::LoginRegistration::done(), !fails);
        // Once answered, it can be asked again.
        setup.start();
        // After a success the agent is enabled and the third start has nothing to register, so the
        // count stays at 1. After a failure the start is tried again and the count goes to 2.
        EXPECT_EQ(items->agentRegistrations, fails ? 2 : 1) << fails;
    }
}

// The service manager takes the unit but cannot run the agent: the window says so and offers the start
// again, and the registration is not remembered as done.
TEST(Registration, StartJobThatFailsShowsAsAFailure) {
    using namespace std::chrono_literals;
    TempDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path()));
    QSettings().remove(roomtrace::LoginRegistration::doneKey);
    // Must be in place before the login items are made, because defaultConfigHome is asked at that
    // time. It keeps the unit file out of the user's own configuration.
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "home/.config").string());
    PrivateBus bus(dir / "bus");
    ChildProcess manager(supportProgram("fake-bus-service"), {bus.address(), "systemd1", "failed"});
    // Waits until the fake service manager is up; a click before that could find nobody on the
    // bus.
    ASSERT_EQ(manager.readLine(10s), "READY");
    const std::string agent = supportProgram("fake-agent");
    roomtrace::LoginRegistration setup(
        [&] {
            return std::make_shared<LinuxLoginItems>(qtLoop, agent, LinuxLoginItems::defaultConfigHome(),
                                                     bus.address(), agent);
        },
        false);
    WelcomeView view(setup, false, QIcon(), "updates.example.org", {});
    auto* start = view.findChild<QPushButton*>("Start Watching");
    ASSERT_NE(start, nullptr);
    start->click();
    // The order matters to systemd: it has to reload before it knows a newly written unit, and
    // only then can the unit be enabled and started.
    EXPECT_EQ(manager.readLine(5s), "Reload");
    EXPECT_EQ(manager.readLine(5s), "EnableUnitFiles stagewarden-recorder.service");
    EXPECT_EQ(manager.readLine(5s), "StartUnit stagewarden-recorder.service replace");

    // The job's result arrives through the event loop, so the loop has to run while the test
    // waits.
    ASSERT_TRUE(waitWithEvents([&] { return setup.problem().has_value(); }, 30s));
    EXPECT_TRUE(setup.problem()->starts_with("The recorder could not start: ")) << *setup.problem();
    // The quoted word is the job result the fake manager was told to report, so the window passes
    // on the manager's own answer.
    EXPECT_NE(setup.problem()->find("\"failed\""), std::string::npos) << *setup.problem();
    EXPECT_EQ(setup.recorder(), LoginStatus::notRegistered);
    EXPECT_FALSE(roomtrace::LoginRegistration::done());
    int shown = 0;
    // Each comparison adds 0 or 1, so the total is the number of labels showing exactly this text.
    // One means that it is shown and not repeated.
    for (auto* label : view.findChildren<QLabel*>()) shown += label->text().toStdString() == *setup.problem();
    EXPECT_EQ(shown, 1);
    // Looked up again by name instead of through start, so the check also holds if the view has
    // replaced its buttons.
    EXPECT_NE(view.findChild<QPushButton*>("Start Watching"), nullptr);
    EXPECT_EQ(view.findChild<QPushButton*>("Done"), nullptr);
}

// The real agent cannot run (another copy holds its log) and ends at once, started by the service
// manager or, where none answers, by the registration itself: the window says so in the agent's own
// words, and nothing reads as registered.
TEST(Registration, AgentThatEndsAtOnceShowsItsReason) {
    using namespace std::chrono_literals;
    for (bool withManager : {true, false}) {
        TempDir dir;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path()));
        QSettings().remove(roomtrace::LoginRegistration::doneKey);
        ScopedEnv config("XDG_CONFIG_HOME", (dir / "home/.config").string());
        const auto log = dir / "logs/hubtrail.log";
        std::filesystem::create_directories(dir / "logs");
        // A flock belongs to the open file, so the agent's own attempt on the same log fails while
        // this descriptor stays open. O_CLOEXEC keeps the started programs from inheriting it, and
        // it is held to the end of the round.
        UniqueFd held(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        const std::map<std::string, std::string> agentEnv{
            {"HOME", (dir / "home").string()},
            {"ROOMTRACE_SIM", std::string(ROOMTRACE_FIXTURES) + "/agent/quiet.json"},
            {"HUBTRAIL_DIR", (dir / "logs").string()},
            {"HUBTRAIL_CC", (dir / "cc.log").string()}};
        const std::string agent = bundleProgram("stagewarden-recorder");
        // Declared before the manager, so that it is destroyed after it: the manager's process
        // ends while its bus is still there.
        std::optional<PrivateBus> bus;
        std::optional<ChildProcess> manager;
        std::vector<std::unique_ptr<ScopedEnv>> started;
        // No socket exists at this path, so without a manager the connection fails and the
        // registration starts the agent itself. said holds the words that come in addition when a
        // manager reports the failure.
        std::string address = "unix:path=" + (dir / "no-user-bus").string(), said;
        if (withManager) {
            bus.emplace(dir / "bus");
            // The fake manager really runs the agent when asked to start the unit. The agent's
            // settings go into the manager's environment.
            manager.emplace(supportProgram("fake-bus-service"),
                            std::vector<std::string>{bus->address(), "systemd1", "run", agent}, agentEnv);
            ASSERT_EQ(manager->readLine(10s), "READY");
            address = bus->address();
            said = "the service manager's start job ended in \"failed\": ";
        } else {
            // Started by the registration, the agent has the application's environment.
            for (const auto& [name, value] : agentEnv)
                started.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
        }
        roomtrace::LoginRegistration setup(
            [&] {
                return std::make_shared<LinuxLoginItems>(qtLoop, agent, LinuxLoginItems::defaultConfigHome(),
                                                         address, agent);
            },
            false);
        WelcomeView view(setup, false, QIcon(), "updates.example.org", {});
        auto* start = view.findChild<QPushButton*>("Start Watching");
        ASSERT_NE(start, nullptr);
        start->click();
        ASSERT_TRUE(waitWithEvents([&] { return setup.problem().has_value(); }, 30s)) << withManager;
        // The whole text is compared: the window's own opening, the manager's part if there is
        // one, and then the exit status with the line the agent printed, down to the path of the
        // log.
        EXPECT_EQ(*setup.problem(),
                  "The recorder could not start: " + said +
                      "the recorder ended at once with exit status 1: stagewarden-recorder: "
                      "another copy is already writing the log " +
                      log.string())
            << withManager;
        EXPECT_EQ(setup.recorder(), LoginStatus::notRegistered) << withManager;
        EXPECT_FALSE(roomtrace::LoginRegistration::done());
        int shown = 0;
        for (auto* label : view.findChildren<QLabel*>())
            shown += label->text().toStdString() == *setup.problem();
        EXPECT_EQ(shown, 1);
        EXPECT_NE(view.findChild<QPushButton*>("Start Watching"), nullptr);
        // Opening the log above created it empty, and the agent that was turned away must not have
        // written to it.
        EXPECT_EQ(test::readFile(log), "");
        // The autostart entry and the unit file are the two ways to be started at login. Both are
        // checked in both rounds, so a failed start leaves neither behind for the next login.
        EXPECT_FALSE(std::filesystem::exists(dir / "home/.config/autostart/stagewarden-recorder.desktop"));
        EXPECT_FALSE(std::filesystem::exists(dir / "home/.config/systemd/user/stagewarden-recorder.service"))
            << withManager;
    }
}

}  // namespace
}  // namespace roomtrace::test
