#pragma once

#include "TestHook.h"

#include <QApplication>

#include <exception>
#include <functional>
#include <string>

// The one place where a failure that escapes a handler ends: Qt's event loop must never be
// unwound by an exception, so every slot that can raise runs its body through RunGuarded, and
// GuardedApplication catches whatever still escapes an event handler.

// Shows the message of the exception, as plain text, in an error message box (or hands it to
// the reporter that tests installed) and returns. Never raises.
void ReportException(std::exception_ptr error) noexcept;

template <class Body> void RunGuarded(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
        ReportException(std::current_exception());
    }
}

// The reader's application object: an exception that escapes the handling of any event (out of
// memory included) is reported like one from a guarded slot, and the event loop goes on.
class GuardedApplication : public QApplication {
public:
    GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// What gets the message text instead of the message box (tests).
using ExceptionReporterHook =
    TestHook<std::function<void(const std::string&)>, struct ExceptionReporterHookTag>;
using ExceptionReporterOverride = ExceptionReporterHook::Override;
