/*
 * Keeps one process-wide reporter, a message box by default, and turns any caught exception into
 * text for it: Message for Exception, what() for other standard exceptions, a fixed text
 * otherwise.
 */
#include "ErrorReporter.h"

#include "Exception.h"

#include <QApplication>
#include <QMessageBox>

namespace {

void ShowMessageBox(const std::string& message) {
    QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                          QString::fromStdString(message));
}

ErrorReporter& CurrentReporter() {
    static ErrorReporter reporter = ShowMessageBox;
    return reporter;
}

std::string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return e.Message;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

void ReportException(std::exception_ptr error) {
    CurrentReporter()(MessageOf(error));
}

ErrorReporter SetErrorReporter(ErrorReporter reporter) {
    ErrorReporter previous = std::move(CurrentReporter());
    // An empty reporter restores the message box, so ReportException never calls an empty
    // function.
    CurrentReporter() = reporter ? std::move(reporter) : ErrorReporter(ShowMessageBox);
    return previous;
}
