/*
 * Builds the exception objects and routes failed assertions through one process-wide hook. Both
 * failure functions report first and then leave for good, one by throwing and the other by
 * aborting.
 */
#include "JTApp/JTException.h"

#include <QtGlobal>
#include <atomic>
#include <cstdlib>

// The UTF-8 text is built here once because what() is noexcept and returns a pointer into it,
// valid as long as the exception lives.
JTException::JTException(const QString &name, const QString &reason, const QVariantMap &userInfo)
    : name_(name), reason_(reason), userInfo_(userInfo),
      what_((name + QStringLiteral(": ") + reason).toStdString()) {}

JTUnimplementedMethodException JTUnimplementedMethodException::forMethod(const QString &className,
                                                                         const QString &method) {
    return JTUnimplementedMethodException(
        QStringLiteral("Class %1 needs an implementation of %2").arg(className, method));
}

// Keeps the two pointers without copying the text, so they must outlive the exception; __func__
// and __FILE__, which the macros pass, do.
JTAssertionFailure::JTAssertionFailure(const QString &description, const char *function,
                                       const char *file, int line)
    : JTException(QStringLiteral("NSInternalInconsistencyException"), description),
      function_(function), file_(file), line_(line) {}

namespace {

void defaultAssertionHook(const QString &description, const char *function, const char *file,
                          int line) {
    qCritical("*** Assertion failure in %s, %s:%d: %s", function, file, line,
              qUtf8Printable(description));
}

// Atomic because one thread may swap the hook while another is reporting a failure.
std::atomic<JTAssertionHook> assertionHook{defaultAssertionHook};

void report(const QString &description, const char *function, const char *file, int line) {
    assertionHook.load()(description, function, file, line);
}

} // namespace

JTAssertionHook JTSetAssertionHook(JTAssertionHook hook) {
    // Null is replaced before it is stored, so report can call the hook without a check.
    return assertionHook.exchange(hook ? hook : defaultAssertionHook);
}

void JTAssertionFailed(const QString &description, const char *function, const char *file,
                       int line) {
    report(description, function, file, line);
    throw JTAssertionFailure(description, function, file, line);
}

void JTFatalAssertionFailed(const QString &description, const char *function, const char *file,
                            int line) {
    report(description, function, file, line);
    std::abort();
}
