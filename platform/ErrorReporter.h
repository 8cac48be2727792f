#pragma once

#include <exception>
#include <functional>
#include <string>

// The one boundary where failures of event handlers end up: nothing may unwind through Qt's
// event loop, so every handler runs its body through RunGuarded.

using ErrorReporter = std::function<void(const std::string& message)>;

// Shows the failure's message to the user through the current reporter (by default an error
// message box).
void ReportException(std::exception_ptr error);

// Replaces the reporter (tests record instead of showing a box); returns the one it replaces.
ErrorReporter SetErrorReporter(ErrorReporter reporter);

template <typename Body> void RunGuarded(Body&& body) {
    try {
        body();
    } catch (...) {
        ReportException(std::current_exception());
    }
}
