/*
 * Parses version text into digit strings, a status, an optional build and an optional real number,
 * and orders, hashes and prints the result. Versions made from an information dictionary or a
 * kernel release are first put together as text and go through versionFromString, so one parser
 * fills the fields. Numbers stay strings and cannot overflow, which is why compareNumbers and
 * hashNumber must agree on which strings stand for the same value. The fixed versions are parsed
 * once, on first use.
 */
#include "JTApp/JTVersion.h"

#include <QRegularExpression>
#include <functional>

namespace {

// Leaves pos on the first character that is no digit. An empty result means no digit stood there,
// which the parser takes as a failure.
QString scanDigits(const QString &s, qsizetype &pos) {
    const qsizetype start = pos;
    while (pos < s.size() && s[pos].isDigit()) ++pos;
    return s.mid(start, pos - start);
}

// Digit strings compare by value: leading zeros do not count and a longer
// number is larger, so 10 follows 9.
int compareNumbers(const QString &a, const QString &b) {
    auto significant = [](const QString &s) {
        qsizetype i = 0;
        while (i < s.size() && s[i].digitValue() == 0) ++i;
        return s.mid(i);
    };
    // "007" and "7" both become "7", and "0" becomes the empty string, which is shorter than any
    // other number and so sorts first.
    const QString x = significant(a), y = significant(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    for (qsizetype i = 0; i < x.size(); ++i) {
        const int dx = x[i].digitValue(), dy = y[i].digitValue();
        if (dx != dy) return dx < dy ? -1 : 1;
    }
    return 0;
}

std::size_t hashNumber(const QString &s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].digitValue() == 0) ++i;
    QString digits;
    // Rewriting each digit as ASCII makes numbers that compareNumbers finds equal hash alike, even
    // when they are written in digits of different scripts.
    for (; i < s.size(); ++i) digits += QChar(u'0' + s[i].digitValue());
    return qHash(digits);
}

// QString::compare promises only the sign of its result, while compare() answers exactly -1, 0 or
// 1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

} // namespace

// "5.1.0b3 (512)" gives major "5", minors "1" and "0", status 2 (Beta), build "3" and real version
// 512. Only a missing number, at the start or after a dot as in "5.", makes the parse fail.
std::optional<JTVersion> JTVersion::versionFromString(const QString &s) {
    JTVersion v;
    qsizetype pos = 0;
    v.majorVersion_ = scanDigits(s, pos);
    if (v.majorVersion_.isEmpty()) return std::nullopt;
    while (pos < s.size() && s[pos] == u'.') {
        ++pos;
        QString minor = scanDigits(s, pos);
        if (minor.isEmpty()) return std::nullopt;
        v.minorVersions_.append(minor);
    }
    if (pos < s.size()) {
        static const QString letters = QStringLiteral("dabf");
        // The index in "dabf" is the Status value, so the order of these letters must match the
        // enum. The search is case-sensitive; another character leaves the status Final and pos
        // where it is.
        const qsizetype status = letters.indexOf(s[pos]);
        if (status >= 0) {
            v.versionStatus_ = static_cast<std::uint32_t>(status);
            ++pos;
            const qsizetype start = pos;
            while (pos < s.size() && s[pos].isLetterOrNumber()) ++pos;
            if (pos > start) v.buildNumber_ = s.mid(start, pos - start);
        }
    }
    const qsizetype spaceStart = pos;
    while (pos < s.size() && s[pos].isSpace()) ++pos;
    // At least one space is required before the parenthesis: "5.1(512)" parses, but without a real
    // version.
    if (pos > spaceStart && pos < s.size() && s[pos] == u'(') {
        static const QRegularExpression number(
            QStringLiteral("[+-]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?"));
        // Anchoring at the offset makes the number start directly after the parenthesis; otherwise
        // the search would run on and pick up a later one.
        const QRegularExpressionMatch m =
            number.match(s, pos + 1, QRegularExpression::NormalMatch,
                         QRegularExpression::AnchorAtOffsetMatchOption);
        if (m.hasMatch()) {
            bool ok = false;
            const double real = m.captured(0).toDouble(&ok);
            // A number too large for a double, such as 1e999, fails here and leaves the version
            // without a real version.
            if (ok) {
                v.realVersion_ = real;
                v.gotRealVersion_ = true;
            }
        }
    }
    return v;
}

std::optional<JTVersion> JTVersion::versionFromInfo(const QVariantMap &info) {
    const QVariant shortVersion = info.value(QStringLiteral("CFBundleShortVersionString"));
    if (!shortVersion.isValid()) return std::nullopt;
    const QVariant bundleVersion = info.value(QStringLiteral("CFBundleVersion"));
    if (!bundleVersion.isValid()) return versionFromString(shortVersion.toString());
    // "5.1" and "512" become "5.1 (512)". A dotted bundle version such as "5.1.0" yields the real
    // version 5.1, as the number ends before the second dot.
    return versionFromString(
        QStringLiteral("%1 (%2)").arg(shortVersion.toString(), bundleVersion.toString()));
}

// There is no Mac OS X underneath. The Linux kernel release says nothing
// about the features the thresholds stand for, so the system version is one
// fixed value, the same on every run and machine: 10.12.4, recent enough that
// every OS-version threshold keeps the on-line engines registered.
std::optional<JTVersion> JTVersion::OSXVersion() {
    static const std::optional<JTVersion> version = versionFromString(QStringLiteral("10.12.4"));
    return version;
}

std::optional<JTVersion> JTVersion::versionFromKernelRelease(const QString &release) {
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch m = numbers.match(release);
    if (!m.hasMatch()) return std::nullopt;
    bool okMajor = false, okMinor = false;
    // Release "16.5.0" gives 16 and 5 and so "10.12.5". A number that does not fit an unsigned int
    // gives no value.
    const uint major = m.captured(1).toUInt(&okMajor);
    const uint minor = m.captured(2).toUInt(&okMinor);
    if (!okMajor || !okMinor) return std::nullopt;
    // Unsigned arithmetic, as the release is read: releases below 4 wrap.
    return versionFromString(QStringLiteral("10.%1.%2").arg(major - 4u).arg(minor));
}

const JTVersion &JTVersion::leopardOSXVersion() {
    static const JTVersion v = *versionFromString(QStringLiteral("10.5.0"));
    return v;
}

const JTVersion &JTVersion::lionOSXVersion() {
    static const JTVersion v = *versionFromString(QStringLiteral("10.7.0"));
    return v;
}

const JTVersion &JTVersion::mountainLionOSXVersion() {
    static const JTVersion v = *versionFromString(QStringLiteral("10.8.0"));
    return v;
}

int JTVersion::compare(const JTVersion &other) const {
    // When both sides have a real version it alone decides: "5.1 (512)" is later than "5.2 (511)".
    // When only one side has it, it is ignored.
    if (gotRealVersion_ && other.gotRealVersion_) {
        if (realVersion_ < other.realVersion_) return -1;
        if (realVersion_ > other.realVersion_) return 1;
        return 0;
    }
    if (int c = compareNumbers(majorVersion_, other.majorVersion_)) return c;
    const qsizetype common = std::min(minorVersions_.size(), other.minorVersions_.size());
    for (qsizetype i = 0; i < common; ++i)
        if (int c = compareNumbers(minorVersions_[i], other.minorVersions_[i])) return c;
    // With equal leading numbers the longer list is later, so 10.5 sorts before 10.5.0.
    if (minorVersions_.size() != other.minorVersions_.size())
        return minorVersions_.size() < other.minorVersions_.size() ? -1 : 1;
    if (versionStatus_ != other.versionStatus_)
        return versionStatus_ < other.versionStatus_ ? -1 : 1;
    return sign(QString::compare(buildNumber_, other.buildNumber_));
}

std::size_t JTVersion::hash() const {
    std::size_t h = hashNumber(majorVersion_);
    for (const QString &minor : minorVersions_) h ^= hashNumber(minor);
    h ^= qHash(buildNumber_);
    h ^= versionStatus_;
    if (gotRealVersion_) h ^= std::hash<double>()(realVersion_);
    return h;
}

QString JTVersion::stringValue() const {
    QString s = majorVersion_ + u'.' + minorVersions_.join(u'.');
    if (versionStatus_ != Final) {
        // Final is excluded above, so the index is 0 to 2 and needs no fourth letter.
        static const char letters[] = "dab";
        s += QLatin1Char(letters[versionStatus_]);
        s += buildNumber_;
    }
    if (gotRealVersion_) s += QStringLiteral(" (%1)").arg(QString::asprintf("%g", realVersion_));
    return s;
}
