/*
 * Turns an attributed message and its headers into an xdg-email command line and runs it, and asks
 * xdg-mime which program handles "mailto". The handler is looked up once, when a client is
 * constructed, and the icon lookup reads that stored answer. Delivery and construction share one
 * path: attachments are written to a private folder, the arguments are built around their paths,
 * and the program is run to its end. The calls block the calling thread, and failures come back as
 * an empty string, an empty optional or false, mostly with a logged warning.
 */
#include "JTMail/JTMailMailClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <cerrno>
#include <sys/stat.h>

namespace {

// The limit of a single wait. Starting xdg-email and waiting for its end are timed separately, so
// a slow program can hold the caller for longer than this.
constexpr int processTimeoutMs = 60 * 1000;

// A name that stays inside the attachment folder.
QString safeFileName(const QString &preferred) {
    // Keeps the part after the last slash: "a/b/c.txt" gives "c.txt". "docs/" gives an empty name,
    // and ".." survives as it is, so both need the fallback below.
    const QString name = QFileInfo(preferred).fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("attachment");
    return name;
}

// A new "jtmail-%08lx" folder in the temporary folder. Another name is
// drawn only when the name is taken; any other failure would repeat.
QString makeAttachmentFolder() {
    // Empty when $TMPDIR names no folder: never fall back to the root.
    const QByteArray temporary = QFile::encodeName(QDir::tempPath());
    if (temporary.isEmpty()) {
        qWarning("Unable to create a folder for attachments: no temporary folder");
        return {};
    }
    // The 32-bit number is padded to eight hex digits, so 0x2f3 gives "jtmail-000002f3". The limit
    // on attempts keeps a run of taken names from looping forever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QByteArray path =
            temporary + "/" + QByteArray("jtmail-") +
            QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
        // mkdir tests and creates in one step, so a name that already exists is refused instead of
        // shared. Mode 0700 keeps the attachments from other users.
        if (::mkdir(path.constData(), 0700) == 0) return QFile::decodeName(path);
        if (errno != EEXIST) {
            qWarning("Unable to create a folder for attachments at %s: %s", path.constData(),
                     strerror(errno));
            return {};
        }
    }
    return {};
}

// Repeats the option before each address: two Cc entries give "--cc", the first address, "--cc",
// the second. Names are dropped, and a missing header adds nothing.
void appendRecipients(QStringList &arguments, const QString &option, const QVariant &list) {
    for (const JTMailRecipient &r : JTMailClient::recipientListFromString(list.toString()))
        arguments << option << r.address;
}

} // namespace

std::shared_ptr<JTMailMailClient> JTMailMailClient::mailClient() {
    return std::make_shared<JTMailMailClient>();
}

// Blocks until xdg-mime ends. A program that cannot be started, runs too long or fails gives the
// same empty answer as a desktop without a handler.
QString JTMailMailClient::defaultMailtoHandler() {
    QProcess process;
    process.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                               QStringLiteral("x-scheme-handler/mailto")});
    if (!process.waitForFinished(processTimeoutMs)) {
        // The second wait collects the killed process before the QProcess is destroyed.
        process.kill();
        process.waitForFinished();
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Runs xdg-mime, so creating a client can block. A handler changed later is seen only by a new
// client.
JTMailMailClient::JTMailMailClient() : handler_(defaultMailtoHandler()) {}

QString JTMailMailClient::applicationIcon() const {
    if (handler_.isEmpty()) return {};
    const QString entry = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, handler_);
    if (entry.isEmpty()) return {};
    QSettings desktop(entry, QSettings::IniFormat);
    return desktop.value(QStringLiteral("Desktop Entry/Icon")).toString();
}

std::optional<QStringList> JTMailMailClient::composerArguments(const JTAttributedString &message,
                                                               const QVariantMap &headers) {
    QString body;
    QStringList attachments;
    QString folder;
    for (const JTAttributedString::Run &run : message.runs()) {
        if (!run.attachment) {
            body += run.text;
            continue;
        }
        // The folder is made at the first attachment and shared by the later ones; a message of
        // plain text creates none.
        if (folder.isEmpty()) {
            folder = makeAttachmentFolder();
            if (folder.isEmpty()) return std::nullopt;
        }
        const QString name = safeFileName(run.attachment->preferredFilename);
        const QString path = folder + QLatin1Char('/') + name;
        // The file closes at the end of each round, so its buffered bytes are flushed before
        // xdg-email is started with its path.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(run.attachment->regularFileContents) !=
                run.attachment->regularFileContents.size()) {
            qWarning("Unable to write the attachment %s", qUtf8Printable(path));
            return std::nullopt;
        }
        body += QLatin1Char('<') + name + QStringLiteral(">\n");
        attachments << path;
    }
    // Pairs go first: "a\r\nb\rc" becomes "a\nb\nc". In the other order the pair would turn into
    // two line breaks.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"),
                          headers.value(QStringLiteral("Subject")).toString()};
    appendRecipients(arguments, QStringLiteral("--cc"), headers.value(QStringLiteral("Cc")));
    appendRecipients(arguments, QStringLiteral("--bcc"), headers.value(QStringLiteral("Bcc")));
    arguments << QStringLiteral("--body") << body;
    for (const QString &path : attachments) arguments << QStringLiteral("--attach") << path;
    // The addresses come last, where one starting with "-" would be read as
    // an option.
    for (const JTMailRecipient &r :
         recipientListFromString(headers.value(QStringLiteral("To")).toString())) {
        if (r.address.startsWith(QLatin1Char('-'))) {
            qWarning("Skipping the recipient %s: not an address", qUtf8Printable(r.address));
            continue;
        }
        arguments << r.address;
    }
    return arguments;
}

// True means that xdg-email ended with status 0, not that the user sent the message.
bool JTMailMailClient::doHandlerForMessageHeaders(const QString &handler,
                                                  const JTAttributedString &message,
                                                  const QVariantMap &headers) {
    // Both handlers open the composer; the desktop has no way to send unseen.
    Q_UNUSED(handler);
    const std::optional<QStringList> arguments = composerArguments(message, headers);
    if (!arguments) return false;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("xdg-email"), *arguments);
    // Empty text stands for success below, so a failing branch has to leave something in it.
    QString failure;
    if (!process.waitForStarted(processTimeoutMs)) {
        failure = process.errorString();
    } else if (!process.waitForFinished(processTimeoutMs)) {
        // Read before the kill, which would replace the timeout with the error of a crashed
        // process.
        failure = process.errorString();
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // The output is filled in last, so a "%1" printed by the program is not taken for a
        // placeholder. It includes the error stream, because the channels are merged.
        failure = QStringLiteral("{exitStatus = %1; output = \"%2\"}")
                      .arg(process.exitCode())
                      .arg(QString::fromLocal8Bit(process.readAll()).trimmed());
    }
    if (!failure.isEmpty()) {
        qWarning("Unable to communicate with Mail.app.  Error was %s.\n", qUtf8Printable(failure));
        return false;
    }
    return true;
}

bool JTMailMailClient::deliverMessageHeaders(const JTAttributedString &message,
                                             const QVariantMap &headers) {
    return doHandlerForMessageHeaders(QStringLiteral("deliver_message"), message, headers);
}

bool JTMailMailClient::constructMessageHeaders(const JTAttributedString &message,
                                               const QVariantMap &headers) {
    return doHandlerForMessageHeaders(QStringLiteral("construct_message"), message, headers);
}
