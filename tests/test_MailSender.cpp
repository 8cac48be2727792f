/*
 * Drives MailSender::Send against a recording program named by each Recorder, whose directory
 * comes first in the search path given to PathGuard, and inspects the single argument that program
 * received through BodyOf. Bodies must arrive unchanged except that every line break becomes CRLF,
 * and no shell may run any part of them. Overlong bodies are cut with an ellipsis, and a sender
 * that finds no client on its first send stays silent afterwards. Call counts are polled with
 * QTRY_COMPARE rather than read once.
 */
#include "MailRecorder.h"
#include "MailSender.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestMailSender : public QObject {
    Q_OBJECT

private slots:
    void passesTheBodyUnchanged_data();
    void passesTheBodyUnchanged();
    void cutsBodiesTooLongForACommandLine();
    void doesNothingWithoutAMailClient();
    void reachesTheMailClientThroughXdgEmail();
};

void TestMailSender::passesTheBodyUnchanged_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");

    // @MARKER@ becomes a file that only a shell running the body would create.
    const QString touch = u"touch '@MARKER@'"_s;
    // Each row pairs a body with what must arrive, and only line breaks change: "\n", "\r\n" and a
    // lone "\r" each become "\r\n", so "one\ntwo\r\nthree\rfour\n" arrives with four CRLFs.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("plain") << u"Hello"_s << u"Hello"_s;
    QTest::newRow("quotes") << u"\"double\" 'single'"_s << u"\"double\" 'single'"_s;
    QTest::newRow("dollar") << u"$HOME ${PATH} $(x)"_s << u"$HOME ${PATH} $(x)"_s;
    QTest::newRow("backquotes") << u"`x` and ;x|x&x>x"_s << u"`x` and ;x|x&x>x"_s;
    QTest::newRow("line breaks") << u"one\ntwo\r\nthree\rfour\n"_s
                                 << u"one\r\ntwo\r\nthree\r\nfour\r\n"_s;
    QTest::newRow("leading dash") << u"-n"_s << u"-n"_s;
    QTest::newRow("looks like an option") << u"--attach /etc/passwd"_s << u"--attach /etc/passwd"_s;
    QTest::newRow("backslashes") << u"C:\\temp\\new \\c"_s << u"C:\\temp\\new \\c"_s;
    QTest::newRow("URI characters") << u"100% & a=b?c#d+e"_s << u"100% & a=b?c#d+e"_s;
    QTest::newRow("Japanese") << u"・日本語のメモ\nhttp://example.com/"_s
                              << u"・日本語のメモ\r\nhttp://example.com/"_s;
    // The touch command appears inside $(...), inside backquotes and after a semicolon; if any of
    // these forms ran in a shell, the marker file would exist and the file check at the end of the
    // test would fail.
    QTest::newRow("commands in every form") << "$(" + touch + ") `" + touch + "`; " + touch
                                            << "$(" + touch + ") `" + touch + "`; " + touch;
}

void TestMailSender::passesTheBodyUnchanged()
{
    QFETCH(QString, body);
    QFETCH(QString, expected);
    Recorder recorder("xdg-email");
    // Marker() is substituted into both columns so that the expected body stays equal to the sent
    // one.
    body.replace(u"@MARKER@"_s, recorder.Marker());
    expected.replace(u"@MARKER@"_s, recorder.Marker());
    const PathGuard path(recorder.Bin() + ":/usr/bin:/bin");

    MailSender().Send(body.toStdString());

    // Sends are only counted once the recorder sees the call, so this waits for exactly one call.
    QTRY_COMPARE(recorder.CallCount(), 1);
    const QList<QByteArray> arguments = recorder.Arguments();
    // A single argument shows that the body, including a leading dash or an option-like start, was
    // never split into separate arguments.
    QCOMPARE(arguments.size(), 1);
    QCOMPARE(QString::fromUtf8(BodyOf(arguments.first())), expected);
    QVERIFY(!QFile::exists(recorder.Marker()));
}

void TestMailSender::cutsBodiesTooLongForACommandLine()
{
    Recorder recorder("xdg-email");
    const PathGuard path(recorder.Bin() + ":/usr/bin:/bin");
    // 100000 copies of a character that takes three bytes in UTF-8, about 300000 bytes, far over
    // the 131072-byte limit checked below.
    const QString body = QString(100000, QChar(u'あ'));

    MailSender().Send(body.toStdString());

    QTRY_COMPARE(recorder.CallCount(), 1);
    const QList<QByteArray> arguments = recorder.Arguments();
    QCOMPARE(arguments.size(), 1);
    QVERIFY(arguments.first().size() < 128 * 1024);
    const QString sent = QString::fromUtf8(BodyOf(arguments.first()));
    // A cut body ends in CRLF and an ellipsis; chopped(3) drops those three UTF-16 units, and the
    // rest must be a prefix of the original longer than 10000 characters.
    QVERIFY(sent.endsWith(u"\r\n…"_s));
    const QString kept = sent.chopped(3);
    QVERIFY(kept.size() > 10000);
    QVERIFY(body.startsWith(kept));
}

void TestMailSender::doesNothingWithoutAMailClient()
{
    Recorder recorder("xdg-email");
    QTemporaryDir empty;
    MailSender unbound;
    {
        // The search path holds only an empty directory, so the first send finds no mail client;
        // the guard ends with the block.
        const PathGuard path(QFile::encodeName(empty.path()));
        unbound.Send("first");
    }
    const PathGuard path(recorder.Bin() + ":/usr/bin:/bin");
    // The first send decided it: no mail client for this sender, even now that there is one.
    unbound.Send("second");
    // A fresh sender looks again and finds the recorder, so only "third" is recorded.
    MailSender().Send("third");

    QTRY_COMPARE(recorder.CallCount(), 1);
    const QList<QByteArray> arguments = recorder.Arguments();
    QCOMPARE(arguments.size(), 1);
    QCOMPARE(BodyOf(arguments.first()), "third");
}

void TestMailSender::reachesTheMailClientThroughXdgEmail()
{
    // Skipped unless the real xdg-email is installed, because the hook is only reached through it.
    if (!QFile::exists("/usr/bin/xdg-email"))
        QSKIP("xdg-email is not installed");
    // xdg-email hands the finished mailto URI to this hook and then stops, short of any
    // real mail client.
    Recorder recorder("xdg-email-hook.sh");
    const PathGuard path(recorder.Bin() + ":/usr/bin:/bin");
    const QString body = u"C:\\new $x `y` -n\n日本語"_s;

    MailSender().Send(body.toStdString());

    QTRY_COMPARE(recorder.CallCount(), 1);
    const QList<QByteArray> arguments = recorder.Arguments();
    QCOMPARE(arguments.size(), 1);
    // Backslashes, $x, backquotes and -n survive the mailto round trip unchanged; only the newline
    // becomes CRLF.
    QCOMPARE(QString::fromUtf8(BodyOf(arguments.first())), u"C:\\new $x `y` -n\r\n日本語"_s);
}

QTEST_MAIN(TestMailSender)
#include "test_MailSender.moc"
