#pragma once

// A private session bus, PipeWire and WirePlumber in a temporary folder, and PipeWire clients to load
// them, for the tests that run against the real server.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Support/PrivatePipeWire.hpp"
#include "Support/QtApp.hpp"
#include "Support/RunProcess.hpp"
#include "Support/SlowClient.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::pwtest {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using roomtrace::test::Daemon;
using roomtrace::test::QtApp;
using roomtrace::test::runEvents;
using roomtrace::test::SlowClient;
using roomtrace::test::TempDir;
using roomtrace::test::waitWithEvents;

// The services in a temporary folder of the test's own, with their errors in their logs, and the tools to
// change them.
class Studio {
  public:
    Studio() { EXPECT_EQ(services_.failure(), ""); }

    void startServer() {
        services_.startServer();
        EXPECT_EQ(services_.failure(), "");
    }
    void stopServer(int signal = SIGTERM) { services_.stopServer(signal); }
    // Sends a signal to the PipeWire server.
    void signalServer(int number) const { services_.signalServer(number); }

    test::ProcessResult run(const std::vector<std::string>& command) const {
        std::vector<std::string> args(command.begin() + 1, command.end());
        return test::runProcess("/usr/bin/" + command[0], args, services_.env());
    }

    void addSink(const std::string& name, const std::string& description) {
        auto result =
            run({"pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" +
                     description + "\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"});
        EXPECT_EQ(result.status, 0) << result.err;
    }

    void removeNode(const std::string& name) { EXPECT_EQ(run({"pw-cli", "destroy", name}).status, 0); }

    std::string globalId(const std::string& name) const {
        std::string out = run({"pw-cli", "info", name}).out;
        auto at = out.find("id: ");
        if (at == std::string::npos) return "";
        return out.substr(at + 4, out.find('\n', at) - at - 4);
    }

    std::string socket() const { return services_.socket(); }
    const Env& env() const { return services_.env(); }
    const fs::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
    test::PrivatePipeWire services_{dir_.path(), {{"PIPEWIRE_DEBUG", "1"}, {"WIREPLUMBER_DEBUG", "1"}}};
};

}  // namespace roomtrace::pwtest
