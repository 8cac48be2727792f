#include "MailSender.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace {

// Linux refuses a single argument of 128 KiB or more; keep the mailto URI well below.
constexpr qsizetype kMaxUriLength = 120 * 1024;

const QByteArray kUriStart = "mailto:?body=";
const QByteArray kCutMark = "\r\n\u2026";

bool IsUnreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The body goes in a mailto URI rather than after --body: xdg-email passes --body text through
// echo, which eats backslash sequences, refuses an empty text and drops non-ASCII text in the C
// locale.
QString MailtoUri(const std::string& body)
{
    QByteArray text = QByteArray::fromStdString(body);
    text.replace("\r\n", "\n").replace('\r', '\n').replace("\n", "\r\n");

    const qsizetype room = kMaxUriLength - kUriStart.size() - 3 * kCutMark.size();
    qsizetype cost = 0;
    qsizetype cut = 0;
    for (qsizetype i = 0; i < text.size() && cost <= room; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            cut = i;
        cost += IsUnreserved(text[i]) ? 1 : 3;
    }
    if (cost > room)
        text = text.left(cut) + kCutMark;
    return QString::fromLatin1(kUriStart + text.toPercentEncoding());
}

} // namespace

void MailSender::Send(const std::string& body)
{
    Compose(MailtoUri(body).toStdString());
}

void MailSender::Compose(const std::string& mailtoUri)
{
    if (!program_)
        program_ = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    if (program_->isEmpty())
        return;
    QProcess::startDetached(*program_, QStringList{QString::fromStdString(mailtoUri)});
}
