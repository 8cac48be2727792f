#include "ErrorReporter.h"

#include <QApplication>
#include <QMessageBox>

namespace {

std::function<void(const std::string&)>& reporterOverride()
{
    static std::function<void(const std::string&)> reporter;
    return reporter;
}

std::string messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

void ReportException(std::exception_ptr error)
{
    const std::string message = messageOf(error);
    if (reporterOverride()) {
        reporterOverride()(message);
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                          QString::fromStdString(message));
}

ExceptionReporterOverride::ExceptionReporterOverride(
    std::function<void(const std::string&)> reporter)
    : previous_(reporterOverride())
{
    reporterOverride() = std::move(reporter);
}

ExceptionReporterOverride::~ExceptionReporterOverride()
{
    reporterOverride() = std::move(previous_);
}
