/*
 * Checks that an exception escaping RunGuarded, or escaping an event handler while the event loop
 * runs, becomes one message for the reporter, and that ReportException shows its text as plain
 * text. An ExceptionReporterOverride held for the length of a test collects each reported message
 * in a vector, so the tests can read them. Raiser throws from its event handler, and two events
 * are posted so the test can see whether the loop went on after the first throw. main builds the
 * GuardedApplication before qExec, and the event-handler test relies on that application to carry
 * exceptions to the reporter.
 */
#include "ErrorReporter.h"
#include "Exception.h"

#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>
#include <new>
#include <stdexcept>

// QTest data columns of type std::function<void()> need this metatype registration.
Q_DECLARE_METATYPE(std::function<void()>)

namespace {

// Raises what it is told to from its event handler.
class Raiser : public QObject {
public:
    std::function<void()> raise;
    int handled = 0;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        // Counted before raise() so that an event whose handler throws still counts; the test
        // waits for this to reach 2.
        ++handled;
        raise();
        return true;
    }
};

} // namespace

class TestErrorReporter : public QObject {
    Q_OBJECT
private slots:
    void runGuardedShowsTheMessageOfWhateverEscapes();
    void runGuardedShowsNothingWhenTheBodyReturns();
    void escapingAnEventHandlerReachesTheBox_data();
    void escapingAnEventHandlerReachesTheBox();
    void theBoxShowsPlainText();
};

void TestErrorReporter::runGuardedShowsTheMessageOfWhateverEscapes()
{
    std::vector<std::string> shown;
    // Messages reported while record lives are appended to shown, which the comparison below
    // reads.
    ExceptionReporterOverride record([&](const std::string& message) { shown.push_back(message); });
    RunGuarded([] { throw Exception("No RSS Retriever Assigned"); });
    RunGuarded([] { throw std::runtime_error("bad page"); });
    // From the expected vector, std::bad_alloc is reported as "Out of memory" and a thrown int as
    // "Unknown error".
    RunGuarded([] { throw std::bad_alloc(); });
    RunGuarded([] { throw 42; });
    // The messages come in the order of the calls, so each RunGuarded returned after reporting and
    // the next call ran.
    QCOMPARE(shown, (std::vector<std::string>{"No RSS Retriever Assigned", "bad page",
                                              "Out of memory", "Unknown error"}));
}

void TestErrorReporter::runGuardedShowsNothingWhenTheBodyReturns()
{
    std::vector<std::string> shown;
    ExceptionReporterOverride record([&](const std::string& message) { shown.push_back(message); });
    int runs = 0;
    // The body runs exactly once, and nothing is reported because it returns normally.
    RunGuarded([&] { ++runs; });
    QCOMPARE(runs, 1);
    QVERIFY(shown.empty());
}

void TestErrorReporter::escapingAnEventHandlerReachesTheBox_data()
{
    // The columns are filled in this order by each newRow below.
    QTest::addColumn<std::function<void()>>("raise");
    QTest::addColumn<QString>("message");
    QTest::newRow("our own") << std::function<void()>([] { throw Exception("ours"); }) << "ours";
    QTest::newRow("standard") << std::function<void()>([] { throw std::out_of_range("range"); })
                              << "range";
    QTest::newRow("out of memory")
        << std::function<void()>([] { throw std::bad_alloc(); }) << "Out of memory";
}

void TestErrorReporter::escapingAnEventHandlerReachesTheBox()
{
    QFETCH(std::function<void()>, raise);
    QFETCH(QString, message);
    std::vector<std::string> shown;
    ExceptionReporterOverride record([&](const std::string& text) { shown.push_back(text); });

    Raiser raiser;
    raiser.raise = raise;
    QCoreApplication::postEvent(&raiser, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&raiser, new QEvent(QEvent::User));
    QTRY_COMPARE(raiser.handled, 2); // the loop went on after the first
    // Each of the two events reports once, so the same text appears twice.
    QCOMPARE(shown, (std::vector<std::string>(2, message.toStdString())));
}

void TestErrorReporter::theBoxShowsPlainText()
{
    QString shown;
    // Starts as AutoText, so the check on the format also fails if the timer never found a box.
    Qt::TextFormat format = Qt::AutoText;
    // The zero-delay timer fires from the event loop that runs while ReportException shows its
    // box; it finds the visible box, records its text and format, and accepts it so the
    // comparisons below can run.
    QTimer::singleShot(0, this, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) {
                shown = box->text();
                format = box->textFormat();
                box->accept();
            }
        }
    });
    // The text contains an unclosed bold tag; under AutoText Qt may treat it as rich text and drop
    // the tag, so the exact-text and PlainText checks show it is displayed literally.
    ReportException(std::make_exception_ptr(Exception("ファイル <b>x.txt は開けません")));
    QCOMPARE(shown, QStringLiteral("ファイル <b>x.txt は開けません"));
    QCOMPARE(format, Qt::PlainText);
}

int main(int argc, char** argv)
{
    // Built before the test object and before qExec, so every test runs under this application.
    GuardedApplication application(argc, argv);
    TestErrorReporter test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ErrorReporter.moc"
