/*
 * Builds the report window and wires its widgets to the reporter, which holds the actual values.
 * Edits travel from a widget to a reporter setter, and the setters write back into the panel when
 * the value was changed in code. The widgets are public because the reporter shows progress,
 * status and button states on them directly. The panel has no parent widget, so its lifetime is
 * the reporter's concern.
 */
#include "JTMail/JTBugReportPanel.h"

#include "JTApp/JTUserDefaults.h"
#include "JTMail/JTBugReporter.h"
#include "JTMail/JTLinkField.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

const QString JTBugReportPanelFrameKey = QStringLiteral("NSWindow Frame Bug Report Panel");

JTBugReportPanel::JTBugReportPanel(JTBugReporter *reporter)
    : QWidget(nullptr, Qt::Dialog), reporter_(reporter) {
    setWindowTitle(QStringLiteral("Bug Report"));
    auto *layout = new QVBoxLayout(this);

    auto *intro = new QLabel(QStringLiteral(
        "Please tell us about the problem you found or the feature you would like. Log files "
        "that help us find the cause are attached to the report."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto *form = new QFormLayout;
    typePopUp = new QComboBox;
    // The loop relies on the report types being consecutive numbers. Each item carries its type as
    // data, so the reporter looks types up by value and not by position.
    for (int type = JTBugReporter::FeatureRequest; type <= JTBugReporter::CrasherBug; ++type)
        typePopUp->addItem(JTBugReporter::reportTypeName(type), type);
    form->addRow(QStringLiteral("Report type:"), typePopUp);
    shortDescriptionField = new QLineEdit;
    form->addRow(QStringLiteral("Short description:"), shortDescriptionField);
    layout->addLayout(form);

    layout->addWidget(new QLabel(QStringLiteral("Full description:")));
    fullDescriptionView = new QPlainTextEdit;
    fullDescriptionView->setMinimumHeight(160);
    layout->addWidget(fullDescriptionView, 3);
    layout->addWidget(new QLabel(QStringLiteral("Additional information:")));
    additionalInfoView = new QPlainTextEdit;
    additionalInfoView->setMinimumHeight(60);
    layout->addWidget(additionalInfoView, 1);

    // Label and field share one container, so that showWindow() can hide or show the pair and
    // measure its height in one go.
    emailContainer = new QWidget;
    auto *emailLayout = new QFormLayout(emailContainer);
    emailLayout->setContentsMargins(0, 0, 0, 0);
    emailField = new QLineEdit;
    emailField->setPlaceholderText(QStringLiteral("name@example.com"));
    emailLayout->addRow(QStringLiteral("Your e-mail address:"), emailField);
    layout->addWidget(emailContainer);

    auto *progressRow = new QHBoxLayout;
    progressIndicator = new QProgressBar;
    progressIndicator->setRange(0, 0); // turning, with no measure
    progressIndicator->setTextVisible(false);
    progressIndicator->setMaximumWidth(120);
    progressIndicator->hide();
    statusField = new QLabel;
    progressRow->addWidget(progressIndicator);
    progressRow->addWidget(statusField, 1);
    layout->addLayout(progressRow);

    auto *supportRow = new QHBoxLayout;
    supportRow->addWidget(new QLabel(QStringLiteral("You can also write to us at")));
    supportLink = new JTLinkField;
    supportRow->addWidget(supportLink);
    supportRow->addStretch(1);
    layout->addLayout(supportRow);

    auto *buttons = new QHBoxLayout;
    saveButton = new QPushButton(QStringLiteral("Save…"));
    cancelButton = new QPushButton(QStringLiteral("Cancel"));
    sendButton = new QPushButton(QStringLiteral("Send"));
    sendButton->setDefault(true);
    buttons->addWidget(saveButton);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    buttons->addWidget(sendButton);
    layout->addLayout(buttons);

    // Connected after the items are added, since adding the first one already changes the current
    // index and would overwrite the reporter's type. The reporter is the context object, so the
    // lambdas are disconnected when it is destroyed.
    connect(typePopUp, &QComboBox::currentIndexChanged, reporter,
            [this, reporter] { reporter->setReportType(typePopUp->currentData().toInt()); });
    // textEdited fires for typing and not for setText(), so a value set by the reporter does not
    // come back through this connection.
    connect(shortDescriptionField, &QLineEdit::textEdited, reporter,
            &JTBugReporter::setShortDescription);
    // QPlainTextEdit has just textChanged, which also fires for setPlainText(); the reporter's
    // setters block signals for that reason.
    connect(fullDescriptionView, &QPlainTextEdit::textChanged, reporter,
            [this, reporter] { reporter->setFullDescription(fullDescriptionView->toPlainText()); });
    connect(additionalInfoView, &QPlainTextEdit::textChanged, reporter,
            [this, reporter] { reporter->setAdditionalInfo(additionalInfoView->toPlainText()); });
    connect(emailField, &QLineEdit::textEdited, reporter, &JTBugReporter::setEmailAddress);
    connect(saveButton, &QPushButton::clicked, reporter, &JTBugReporter::save);
    connect(cancelButton, &QPushButton::clicked, reporter, &JTBugReporter::abort);
    connect(sendButton, &QPushButton::clicked, reporter, &JTBugReporter::send);

    // The width is fixed at the start, while the height follows from the layout, the e-mail row
    // included.
    resize(540, sizeHint().height());
}

void JTBugReportPanel::closeEvent(QCloseEvent *event) {
    // The reporter decides, because closing in the middle of a job would take the progress and the
    // result out of sight.
    if (reporter_->windowShouldClose())
        event->accept();
    else
        event->ignore();
}

void JTBugReportPanel::hideEvent(QHideEvent *event) {
    // Saving on hide covers both a close by the user and the hide after a finished job.
    // bugReportPanel() restores this value when it next builds a panel.
    JTUserDefaults::standardUserDefaults().setObjectForKey(saveGeometry(),
                                                           JTBugReportPanelFrameKey);
    QWidget::hideEvent(event);
}
