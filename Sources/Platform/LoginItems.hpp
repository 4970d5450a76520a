#pragma once

#include <functional>

#include "Result.hpp"

namespace roomtrace {

// The registration state of the background agent, numbered as the user interface shows it.
enum class LoginStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// Starting the background agent, and the tray application itself, at login. Nothing throws; a failure
// comes back as an Error with a readable text.
class LoginItems {
  public:
    virtual ~LoginItems() = default;

    // Whether the agent runs after a registration, else the reason it does not.
    using Registered = std::function<void(Result<void>)>;

    virtual LoginStatus status() const = 0;
    // Whether a registration of the agent is there, whoever made it: one that does not read as enabled
    // (switched off, failed) counts too. By default, one that reads as enabled.
    virtual bool agentRegistrationFound() const { return status() == LoginStatus::enabled; }
    // Registers the agent so that it starts at every login, and starts it now. `registered` hears once
    // whether it runs, else the reason it failed: before this returns when that is known at once, else
    // from the event loop, which goes on meanwhile (a start can take half a minute). Items destroyed
    // before the answer say nothing.
    virtual void registerAgent(Registered registered) = 0;
    virtual Result<void> unregisterAgent() = 0;
    // The tray application: registered so that it starts at every login. It runs already when it asks,
    // so registering starts nothing now.
    virtual LoginStatus appStatus() const = 0;
    virtual Result<void> registerApp() = 0;
    virtual Result<void> unregisterApp() = 0;
    // Opens whatever the user manages startup programs with; false when there is nothing to open.
    virtual bool openSettings() = 0;
};

}  // namespace roomtrace
