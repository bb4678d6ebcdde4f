// Exceptions of the object layer and its assertion hook. Every exception has
// a name and a reason; workers catch JTException around each job.
#pragma once

#include <QString>
#include <QVariantMap>
#include <exception>
#include <string>

class JTException : public std::exception {
  public:
    JTException(const QString &name, const QString &reason, const QVariantMap &userInfo = {});

    const QString &name() const { return name_; }
    const QString &reason() const { return reason_; }
    const QVariantMap &userInfo() const { return userInfo_; }
    const char *what() const noexcept override { return what_.c_str(); }

  private:
    QString name_;
    QString reason_;
    QVariantMap userInfo_;
    std::string what_;
};

// Raised by abstract methods; the reason names the class and the method.
class JTUnimplementedMethodException : public JTException {
  public:
    explicit JTUnimplementedMethodException(const QString &reason)
        : JTException(QStringLiteral("UnimplementedMethod"), reason) {}
    // "Class <className> needs an implementation of <method>".
    static JTUnimplementedMethodException forMethod(const QString &className,
                                                    const QString &method);
};

// Raised when one of our own invariants does not hold.
class JTAssertionFailure : public JTException {
  public:
    JTAssertionFailure(const QString &description, const char *function, const char *file,
                       int line);
    const char *function() const { return function_; }
    const char *file() const { return file_; }
    int line() const { return line_; }

  private:
    const char *function_;
    const char *file_;
    int line_;
};

// Called with the failure's description, function, file and line on the
// failing thread before the failure is raised. May be called from any thread.
typedef void (*JTAssertionHook)(const QString &description, const char *function, const char *file,
                                int line);

// Installs a hook and answers the previous one; null restores the default,
// which logs the failure.
JTAssertionHook JTSetAssertionHook(JTAssertionHook hook);

// Reports through the hook, then throws JTAssertionFailure.
[[noreturn]] void JTAssertionFailed(const QString &description, const char *function,
                                    const char *file, int line);

// Reports through the hook, then aborts: for places that cannot throw.
[[noreturn]] void JTFatalAssertionFailed(const QString &description, const char *function,
                                         const char *file, int line);

#define JT_ASSERT(expr, description)                                                               \
    ((expr) ? (void)0 : JTAssertionFailed((description), __func__, __FILE__, __LINE__))

#define JT_FATAL_ASSERT(expr)                                                                      \
    ((expr) ? (void)0 : JTFatalAssertionFailed(QStringLiteral(#expr), __func__, __FILE__, __LINE__))
