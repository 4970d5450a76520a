// Registration from the welcome window: the agent and the application itself are registered at login,
// a failure of the agent's registration is shown, one of the application's is not.
#include <gtest/gtest.h>

#include <QSettings>

#include "LoginRegistration.hpp"
#include "Support/FakeDesktop.hpp"
#include "Support/TestEnv.hpp"

namespace roomtrace::test {
namespace {

TEST(Registration, StartRegistersTheAgentAndTheApplication) {
    TempDir dir;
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
        QSettings().remove(roomtrace::LoginRegistration::doneKey);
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

}  // namespace
}  // namespace roomtrace::test
