// The bug reporter's panel, built in code: the report's type and texts, the
// sender's address (shown only for clients that need one), the progress of
// a send, and the buttons.
#pragma once

#include <QWidget>

class JTBugReporter;
class JTLinkField;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The user default that keeps the panel's frame.
extern const QString JTBugReportPanelFrameKey;

class JTBugReportPanel : public QWidget {
    Q_OBJECT

  public:
    explicit JTBugReportPanel(JTBugReporter *reporter);

    QComboBox *typePopUp;
    QLineEdit *shortDescriptionField;
    QPlainTextEdit *fullDescriptionView;
    QPlainTextEdit *additionalInfoView;
    QWidget *emailContainer;
    QLineEdit *emailField;
    QProgressBar *progressIndicator;
    QLabel *statusField;
    JTLinkField *supportLink;
    QPushButton *saveButton;
    QPushButton *cancelButton;
    QPushButton *sendButton;

  protected:
    // Refused while the reporter is busy.
    void closeEvent(QCloseEvent *event) override;
    // Keeps the frame under the name "Bug Report Panel".
    void hideEvent(QHideEvent *event) override;

  private:
    JTBugReporter *reporter_;
};
