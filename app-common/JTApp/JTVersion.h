// Parsed version strings such as "5.1.0b3 (512)", with an order on them.
//
// Text form: digits, then any number of "." and digits, then optionally a
// status letter d (development), a (alpha), b (beta) or f (final, the
// default) directly followed by an optional build of letters and digits,
// then optionally whitespace, "(" and a number (the real version). Anything
// after that is ignored. Digits are kept as strings.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <optional>

class JTVersion {
  public:
    enum Status : std::uint32_t { Development = 0, Alpha = 1, Beta = 2, Final = 3 };

    // No value when the string does not parse.
    static std::optional<JTVersion> versionFromString(const QString &string);
    // From an information dictionary's "CFBundleShortVersionString" and
    // "CFBundleVersion" (which becomes the real version).
    static std::optional<JTVersion> versionFromInfo(const QVariantMap &info);

    // The operating-system version the application's thresholds compare with:
    // always 10.12.4, as there is no Mac OS X underneath (see the definition).
    static std::optional<JTVersion> OSXVersion();
    // The Darwin mapping of a kernel release "x.y.z" to "10.(x-4).y"; no value
    // for fewer than two numbers.
    static std::optional<JTVersion> versionFromKernelRelease(const QString &release);

    static const JTVersion &leopardOSXVersion();
    static const JTVersion &lionOSXVersion();
    static const JTVersion &mountainLionOSXVersion();

    const QString &majorVersion() const { return majorVersion_; }
    const QStringList &minorVersions() const { return minorVersions_; }
    std::uint32_t versionStatus() const { return versionStatus_; }
    // Null when the version has no build.
    const QString &buildNumber() const { return buildNumber_; }
    double realVersion() const { return realVersion_; }
    bool gotRealVersion() const { return gotRealVersion_; }

    // -1, 0 or 1 as this version is earlier than, the same as or later than
    // the other.
    int compare(const JTVersion &other) const;
    bool isEqual(const JTVersion &other) const { return compare(other) == 0; }
    std::size_t hash() const;

    QString stringValue() const;
    QString description() const { return stringValue(); }

    bool operator==(const JTVersion &other) const { return compare(other) == 0; }
    bool operator<(const JTVersion &other) const { return compare(other) < 0; }
    bool operator>(const JTVersion &other) const { return compare(other) > 0; }
    bool operator<=(const JTVersion &other) const { return compare(other) <= 0; }
    bool operator>=(const JTVersion &other) const { return compare(other) >= 0; }

  private:
    JTVersion() = default;

    QString majorVersion_;
    QStringList minorVersions_;
    std::uint32_t versionStatus_ = Final;
    QString buildNumber_;
    double realVersion_ = 0;
    bool gotRealVersion_ = false;
};
