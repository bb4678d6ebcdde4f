// Faultwell, the crash reporter: offers to send a report after the main
// application crashed. The privileged helper starts it as the logged-in user
// when it finds a new crash log of the application. It shows a report
// window, sends through the shared bug reporter and the web-form mail
// client, and shows the outcome in a progress window.
#pragma once

#include "JTMail/JTBugReporter.h"

#include <QIcon>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QUrl;
class QWidget;

class MainController : public QObject, public JTBugReporterDelegate {
  public:
    // `executablePath` is this program's own file: when it is bin/Faultwell
    // of a folder that holds the application's Info.plist, that folder is
    // the product whose crash logs and vendor information are sent.
    explicit MainController(const QString &executablePath);
    ~MainController() override;

    // Builds the report and progress windows and shows the report window.
    void awakeFromNib();

    QWidget *window() const { return window_; }
    QWidget *progressWindow() const { return progressWindow_; }
    QTabWidget *progressTabView() const { return progressTabView_; }
    QPushButton *cancelButton() const { return cancelButton_; }
    // The application folder that holds Faultwell, or empty.
    QString enclosingBundle() const { return enclosingBundle_; }
    QIcon icon() const;
    JTBugReporter *bugReporter() const { return JTBugReporter::sharedBugReporter(); }
    // The progress tab shown: "finished" or "failed".
    QString selectedProgressTab() const;

    void sendReport();
    void cancel();

    // A click on a link in the report's text view: opens it with the user's
    // browser or handler (the seam below) and answers whether that worked.
    bool textViewClickedOnLink(const QUrl &link);
    std::function<bool(const QUrl &)> openURL;
    QTextEdit *fullDescriptionField() const { return fullDescriptionField_; }

    // JTBugReporterDelegate.
    QVariantMap vendorInfo() override;
    bool bugReporterFinishedWithError(const std::optional<JTError> &error) override;

  private:
    QWidget *window_ = nullptr;
    QString enclosingBundle_;
    std::optional<QVariantMap> vendorInfo_;
    QProgressBar *progressIndicator_ = nullptr;
    QWidget *progressWindow_ = nullptr;
    QTabWidget *progressTabView_ = nullptr;
    QLineEdit *emailTextField_ = nullptr;
    QLineEdit *shortDescriptionField_ = nullptr;
    QTextEdit *fullDescriptionField_ = nullptr;
    QPushButton *cancelButton_ = nullptr;
};
