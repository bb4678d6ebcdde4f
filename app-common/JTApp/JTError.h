// The error value of the object layer: a domain per component, an integer
// code and a dictionary of further information.
#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

class JTError {
  public:
    JTError() = default;
    JTError(const QString &domain, int code, const QVariantMap &userInfo = {})
        : domain_(domain), code_(code), userInfo_(userInfo) {}

    static JTError errorWithDomainCodeUserInfo(const QString &domain, int code,
                                               const QVariantMap &userInfo = {}) {
        return JTError(domain, code, userInfo);
    }

    const QString &domain() const { return domain_; }
    int code() const { return code_; }
    const QVariantMap &userInfo() const { return userInfo_; }

    // The user-info entry "NSLocalizedDescription" when present, otherwise a
    // text naming the domain and code.
    QString localizedDescription() const;
    // For logs: Error Domain=<domain> Code=<code> "<localized description>".
    QString description() const;

    bool operator==(const JTError &other) const = default;

  private:
    QString domain_;
    int code_ = 0;
    QVariantMap userInfo_;
};

Q_DECLARE_METATYPE(JTError)
