#pragma once

#include <exception>
#include <functional>
#include <string>

// The one place where a failure that escapes a handler ends: Qt's event loop must never be
// unwound by an exception, so every slot that can raise runs its body through RunGuarded.

// Shows the message of the exception in an error message box (or hands it to the reporter that
// tests installed) and returns.
void ReportException(std::exception_ptr error);

template <class Body> void RunGuarded(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
        ReportException(std::current_exception());
    }
}

// Replaces the message box while it lives (tests); it gets the message text.
class ExceptionReporterOverride {
public:
    explicit ExceptionReporterOverride(std::function<void(const std::string&)> reporter);
    ~ExceptionReporterOverride();
    ExceptionReporterOverride(const ExceptionReporterOverride&) = delete;
    ExceptionReporterOverride& operator=(const ExceptionReporterOverride&) = delete;

private:
    std::function<void(const std::string&)> previous_;
};
