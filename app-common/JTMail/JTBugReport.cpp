/*
 * Lays out a report twice from the same fields: as styled runs for the RTF text, and as a plain
 * attributed string for the mail clients. The constructor fills both in reading order. rtf() turns
 * the styled runs into RTF, and writeRTFD() stores that text and the attachment bytes in one
 * folder. Both pass attachment names through safeName, so the reference in the text and the name
 * on disk agree.
 */
#include "JTMail/JTBugReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <cerrno>

namespace {

const QString attachmentNote = QStringLiteral(
    "The files attached to this bug report are compressed to minimize storage requirements and "
    "for the convenience of users with low-bandwidth Internet connections. If you wish to view "
    "them they can be easily expanded using functionality built in to Mac OS X.");

// Text as RTF: control characters escaped, line ends as paragraphs, anything
// beyond ASCII as a Unicode escape with "?" for readers without Unicode.
QByteArray escapeRTF(const QString &text) {
    QByteArray out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += char(u);
        } else if (u == '\n') {
            out += "\\par\n";
        } else if (u == '\t') {
            out += "\\tab ";
        } else if (u >= 0x20 && u < 0x80) {
            out += char(u);
        } else if (u >= 0x20) {
            out += "\\u" + QByteArray::number(qint16(u)) + '?';
        }
    }
    return out;
}

// A file name that stays inside the document's folder.
QString safeName(const QString &preferred) {
    // Directory parts are cut off, so "logs/a.log" becomes "a.log".
    const QString name = QFileInfo(preferred).fileName();
    // An empty or dot name cannot be a file of the folder, and TXT.rtf would overwrite the
    // document's own text.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name == QLatin1String("TXT.rtf"))
        return QStringLiteral("attachment");
    return name;
}

} // namespace

JTBugReport::JTBugReport(const Fields &fields, const QList<JTFileWrapper> &attachments) {
    append(QStringLiteral("Product"), true);
    append(QStringLiteral("\n%1 %2 (%3)\n\n")
               .arg(fields.productName, fields.shortVersion, fields.bundleVersion));
    append(QStringLiteral("Report Type"), true);
    append(QLatin1Char('\n') + fields.typeName + QLatin1Char('\n'));
    const std::pair<QString, QString> sections[] = {
        {QStringLiteral("Short Description"), fields.shortDescription},
        {QStringLiteral("Full Description"), fields.fullDescription},
        {QStringLiteral("Additional Information"), fields.additionalInfo},
    };
    for (const auto &[heading, text] : sections) {
        // A section without text leaves out its heading too.
        if (text.isEmpty()) continue;
        append(QStringLiteral("\n"));
        append(heading, true);
        append(QLatin1Char('\n') + text + QLatin1Char('\n'));
    }
    if (!attachments.isEmpty()) {
        append(QStringLiteral("\n"));
        append(QStringLiteral("Attachments"), true);
        append(QLatin1Char('\n') + attachmentNote + QStringLiteral("\n\n"));
        for (const JTFileWrapper &file : attachments) {
            // append() takes text alone, so an attachment is added here to both forms, at the same
            // place in each.
            runs_.append(Run{QString(QChar(JTAttributedString::attachmentCharacter)), false, file});
            message_.appendAttachment(file);
        }
        append(QStringLiteral("\n"));
    }
}

void JTBugReport::append(const QString &text, bool bold) {
    // Bold survives in runs_ only; message_ may join this text to the run before it.
    runs_.append(Run{text, bold, std::nullopt});
    message_.appendText(text);
}

QByteArray JTBugReport::rtf() const {
    QByteArray out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\n"
                     "{\\fonttbl\\f0\\fswiss Helvetica;}\n"
                     "\\pard\\f0\\fs24 ";
    for (const Run &run : runs_) {
        // Tested before the style, because the run's text is just the placeholder character and
        // must not be written as text.
        if (run.attachment) {
            // The document's reference to a file of its folder.
            out += "{{\\NeXTGraphic " + escapeRTF(safeName(run.attachment->preferredFilename)) +
                   " \\width1280 \\height1280}\\'ac}";
        } else if (run.bold) {
            out += "{\\b " + escapeRTF(run.text) + "}";
        } else {
            out += escapeRTF(run.text);
        }
    }
    out += "}\n";
    return out;
}

bool JTBugReport::writeRTFD(const QString &path, JTError *error) const {
    const auto fail = [&](int code, const QString &what) {
        // The caller may pass a null error when the reason does not matter.
        if (error)
            *error = JTError(QStringLiteral("NSPOSIXErrorDomain"), code,
                             {{QStringLiteral("NSLocalizedDescription"), what},
                              {QStringLiteral("NSFilePath"), path}});
        return false;
    };
    // Written beside the target first, so a failure leaves any old document whole.
    const QFileInfo target(path);
    // Staging in the target's parent folder means the final rename need not cross file systems.
    // Until setAutoRemove(false) is reached, an early return deletes the staging folder and what
    // was written to it.
    QTemporaryDir staging(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                          QStringLiteral("-XXXXXX"));
    if (!staging.isValid()) return fail(errno ? errno : EIO, staging.errorString());
    const auto writeOne = [&](const QString &name, const QByteArray &bytes) {
        QFile file(staging.filePath(name));
        // A short write counts as a failure, and the flush brings out errors that buffering would
        // hide until the file closes.
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
    };
    if (!writeOne(QStringLiteral("TXT.rtf"), rtf())) return fail(EIO, QStringLiteral("TXT.rtf"));
    for (const Run &run : runs_) {
        if (!run.attachment) continue;
        const QString name = safeName(run.attachment->preferredFilename);
        if (!writeOne(name, run.attachment->regularFileContents)) return fail(EIO, name);
    }
    // A non-empty old folder would make the rename below fail, so it goes once the new one is
    // completely written.
    if (target.exists() && !QDir(path).removeRecursively() && !QFile::remove(path))
        return fail(EEXIST, QStringLiteral("The old document could not be replaced"));
    // A document folder like any other, not the staging folder's private mode.
    QFile::setPermissions(staging.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadGroup | QFile::ExeGroup |
                                              QFile::ReadOther | QFile::ExeOther);
    if (!QDir().rename(staging.path(), path)) return fail(EIO, QStringLiteral("rename"));
    // The folder now lives under its final name, so nothing is left to clean up under the staging
    // name.
    staging.setAutoRemove(false);
    return true;
}
