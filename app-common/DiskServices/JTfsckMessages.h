// The checker's machine-readable output ("-g"), line by line:
//
//   (S, "format", N)   a status message; the next N lines are its arguments
//   (E, "format", N)   an error message, the same way
//   (NN)               progress in percent
//   anything else      a message of its own, shown as it is
//
// A line that opens with "(" and fits neither form is ignored. Formats take
// their arguments with "%@" in order or "%n$@" by position.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct JTfsckMessage {
    enum class Kind { message, progress, other };
    Kind kind = Kind::other;
    QString type;          // "S", "E", ... (message)
    QString format;        // (message)
    QStringList arguments; // (message)
    int progress = 0;      // (progress)
    QString text;          // the line itself (other)
};

class JTfsckMessageParser {
  public:
    // What the line completes: a message once its last argument line has
    // come, a progress value, an other line; none while arguments are
    // awaited or for an ignored line.
    std::optional<JTfsckMessage> parseLine(const QString &line);

  private:
    JTfsckMessage pending_;
    long long awaited_ = 0;
};

// The format with its placeholders replaced: "%@" takes the next argument
// ("@" when none is left), "%n$@" argument n (nothing when there is no such
// argument), "%%" is "%", and "%" before anything else or at the end is "@".
QString JTfsckExpandFormat(const QString &format, const QStringList &arguments);
