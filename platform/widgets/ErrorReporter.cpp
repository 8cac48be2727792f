#include "ErrorReporter.h"

#include <QMessageBox>

#include <cstdio>
#include <new>

namespace {

std::string messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

void ReportException(std::exception_ptr error) noexcept
{
    try {
        const std::string message = messageOf(error);
        if (const auto& reporter = ExceptionReporterHook::Current()) {
            reporter(message);
            return;
        }
        // Messages carry file names and page text: never read them as markup.
        QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(),
                        QString::fromStdString(message), QMessageBox::Ok,
                        QApplication::activeWindow());
        box.setTextFormat(Qt::PlainText);
        box.exec();
    } catch (...) {
        // No memory even for the box: the standard error stream is what is left.
        std::fputs("ombrel: a failure could not be shown\n", stderr);
    }
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportException(std::current_exception());
        return false;
    }
}
