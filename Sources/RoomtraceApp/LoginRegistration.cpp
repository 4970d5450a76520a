/*
 * Registers the background agent and then the application at login, and announces the outcome by
 * signal. A start checks the agent's status, registers it asynchronously if needed, and ends in
 * one shared step that re-reads the status. The service object is made once, on first need.
 */
#include "LoginRegistration.hpp"

#include <QPointer>
#include <QSettings>

namespace roomtrace {

LoginRegistration::LoginRegistration(std::function<std::shared_ptr<LoginItems>()> items, bool ownerStudio,
                                     QObject* parent)
    : QObject(parent), make_(std::move(items)), owner_(ownerStudio) {}

LoginItems& LoginRegistration::items() {
    if (!items_) items_ = make_();
    return *items_;
}

void LoginRegistration::refresh() {
    recorder_ = owner_ ? LoginStatus::enabled : items().status();
    emit changed();
}

void LoginRegistration::start() {
    if (registering_) return;
    problem_.reset();
    if (items().status() == LoginStatus::enabled) return started();
    registering_ = true;
    items().registerAgent([self = QPointer<LoginRegistration>(this)](Result<void> registered) {
        // The reply can arrive after this object is destroyed; the QPointer is null by then.
        if (!self) return;
        self->registering_ = false;
        if (!registered) self->problem_ = problemPrefix + registered.error().message();
        // Failure takes this path too, so listeners to `changed` find `problem_` already set.
        self->started();
    });
}

void LoginRegistration::started() {
    // The application starting at login is a convenience: the agent records without it, so a failure
    // here is not shown.
    if (items().appStatus() != LoginStatus::enabled) static_cast<void>(items().registerApp());
    refresh();
    // Nothing here clears the key, so it stays true if the agent is disabled later.
    if (recorder_ == LoginStatus::enabled) QSettings().setValue(doneKey, true);
    emit changed();
}

void LoginRegistration::openSettings() { items().openSettings(); }

bool LoginRegistration::done() { return QSettings().value(doneKey, false).toBool(); }

}  // namespace roomtrace
