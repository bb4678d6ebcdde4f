// A script command as the application handles it: the error number and text
// it ends with, and suspension — a long command ("defragment") is put aside
// and resumed later, which is when its sender gets the answer. The
// transport sets the resume handler; the command that is being handled is
// the current one (main thread only).
#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>

class QVScriptCommand {
  public:
    using ResumeHandler = std::function<void(QVScriptCommand &, const QVariant &result)>;

    virtual ~QVScriptCommand();

    int32_t scriptErrorNumber() const { return errorNumber_; }
    void setScriptErrorNumber(int32_t number) { errorNumber_ = number; }
    QString scriptErrorString() const { return errorString_; }
    void setScriptErrorString(const QString &text) { errorString_ = text; }
    // Both at once, the message looked up as a localised string.
    void failWith(int32_t number, const QString &message);

    void suspendExecution() { suspended_ = true; }
    bool isSuspended() const { return suspended_; }
    // Ends a suspended command: the handler hears the result once.
    void resumeExecutionWithResult(const QVariant &result);
    void setResumeHandler(ResumeHandler handler) { onResume_ = std::move(handler); }

    // What the command does when no object handles it (the application's
    // own commands).
    virtual QVariant performDefaultImplementation() { return {}; }

    // The command being handled, or null.
    static QVScriptCommand *currentCommand();
    // Makes the command current while it lives.
    class Current {
      public:
        explicit Current(QVScriptCommand *command);
        ~Current();
        Current(const Current &) = delete;
        Current &operator=(const Current &) = delete;

      private:
        QVScriptCommand *previous_;
    };

  private:
    int32_t errorNumber_ = 0;
    QString errorString_;
    bool suspended_ = false;
    ResumeHandler onResume_;
};

// "go", "stop" and "check status" of the application.
class QVAppleScriptGoCommand : public QVScriptCommand {
  public:
    QVariant performDefaultImplementation() override;
};
class QVAppleScriptStopCommand : public QVScriptCommand {
  public:
    QVariant performDefaultImplementation() override;
};
class QVAppleScriptCheckStatusCommand : public QVScriptCommand {
  public:
    QVariant performDefaultImplementation() override;
};

// A message as the user's language has it (the key is the text).
QString QVLocalizedString(const QString &key);
