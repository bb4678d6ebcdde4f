// The log pane's one controller: every notable event of the application as
// one dated line with its level's icon, "date<tab>icon<tab>message", in the
// pane's text view. A warning or an error also shows the pane. Before a run
// a grey rule sets its lines apart from the earlier ones. The log lives in
// memory only. Main thread only: other threads hand their lines to the main
// thread first.
#pragma once

#include "app/log/JTInlineImageCell.h"

#include <QByteArray>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>

#include <optional>

#include <QTextEdit>

// Where the log's pane is shown or hidden (the main controller).
class QVLogPaneHost {
  public:
    virtual ~QVLogPaneHost() = default;
    virtual void setLogPaneIsVisible(bool visible) = 0;
    virtual bool logPaneIsVisible() const = 0;
};

class QVMessageLogController {
  public:
    enum Level { Information = 0, Warning = 1, Error = 2 };

    // Null until the first instance is made.
    static QVMessageLogController *sharedController();
    // The shared instance; made (icons, their data, the date format) on the
    // first call.
    static QVMessageLogController *init();
    // For tests: forgets the shared instance.
    static void resetSharedForTesting();

    // Text attributes of the parts of a line.
    static QTextCharFormat dateAttributes();
    static QTextCharFormat messageAttributes();
    // Made once and kept.
    static const QTextBlockFormat &logParagraphStyle();
    static const QTextBlockFormat &ruleParagraphStyle();
    static constexpr const char *kDateFormat = "yyyy-MM-dd HH:mm:ss";

    void logMessageWithLevel(const QString &message, int level);
    // The message with its own character format.
    void logAttributedMessageWithLevel(const QString &message, const QTextCharFormat &attributes,
                                       int level);
    // A grey rule, unless the log is empty.
    void ruleOff();
    void clearLog();

    void showLogPane() { setLogPaneIsVisible(true); }
    void hideLogPane() { setLogPaneIsVisible(false); }
    void setLogPaneIsVisible(bool visible);
    bool logPaneIsVisible() const;
    // The pane's owner; the shared main controller when none is set.
    void setPaneHost(QVLogPaneHost *host) { paneHost_ = host; }

    QTextEdit *logView() const { return logView_; }
    void setLogView(QTextEdit *view);

    // The icon of a level, none for levels other than 0 to 2.
    std::optional<JTInlineImageCell> cellForLevel(int level) const;

  private:
    QVMessageLogController();
    QVLogPaneHost *paneHost() const;

    QIcon info_, warning_, error_;
    QByteArray infoTIFF_, warningTIFF_, errorTIFF_;
    QPointer<QTextEdit> logView_;
    QVLogPaneHost *paneHost_ = nullptr;
};
