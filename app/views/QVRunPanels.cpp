/*
 * Builds two sheets and a statistics panel from Qt widgets and returns them hidden, leaving it to
 * the caller to show them. Both sheets come from one helper that lays out a bold message above its
 * explanation, and get their buttons one by one from another. All three have the controller's main
 * window as parent, which deletes them with it.
 */
#include "app/views/QVRunPanels.h"

#include "app/controller/QVMainController.h"
#include "app/views/QVMainWindow.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QDialog *sheet(QVMainController *c, const QString &name, const QString &message,
               const QString &informative) {
    auto *dialog = new QDialog(c->mainWindow);
    dialog->setObjectName(name);
    // Blocks input to the main window while the sheet is open, but not to unrelated windows of the
    // application.
    dialog->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(dialog);
    auto *title = new QLabel(message, dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    auto *text = new QLabel(informative, dialog);
    text->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(text);
    dialog->setMinimumWidth(460);
    return dialog;
}

// The button box is made with the first button and found again for later ones, so it lands below
// the texts that are already laid out. With ActionRole the box emits neither accepted nor
// rejected, so a click does only what is connected to the button itself.
QPushButton *addButton(QDialog *dialog, const QString &title, const QString &name) {
    auto *box = dialog->findChild<QDialogButtonBox *>();
    if (!box) {
        box = new QDialogButtonBox(dialog);
        dialog->layout()->addWidget(box);
    }
    QPushButton *button = box->addButton(title, QDialogButtonBox::ActionRole);
    button->setObjectName(name);
    return button;
}

} // namespace

QWidget *QVRunPanels::makeRootDeviceSheet(QVMainController *c) {
    QDialog *d = sheet(c, QStringLiteral("rootDeviceSheet"),
                       QStringLiteral("This volume is your startup volume."),
                       QStringLiteral("Off-line algorithms need to unmount the disk. Korvane can "
                                      "restart your machine into a snapshot of this volume and "
                                      "defragment it from there."));
    addButton(d, QStringLiteral("Help"), QStringLiteral("showRestartHelp"));
    QPushButton *close =
        addButton(d, QStringLiteral("Cancel"), QStringLiteral("closeRootDeviceSheet"));
    addButton(d, QStringLiteral("Restart…"), QStringLiteral("rebootWithSnapshot"));
    // The controller is the context object, so the connection ends with it and the captured
    // pointer is not used afterwards.
    QObject::connect(close, &QPushButton::clicked, c, [c] { c->closeRootDeviceSheet(); });
    return d;
}

QWidget *QVRunPanels::makeThermalMonitorWarningSheet(QVMainController *c) {
    QDialog *d = sheet(c, QStringLiteral("thermalMonitorWarningSheet"),
                       QStringLiteral("Korvane cannot read the temperature of this disk."),
                       QStringLiteral("The disk does not report its temperature, so Korvane "
                                      "cannot pause defragmentation should the disk get too "
                                      "hot. You can turn this warning off in the preferences."));
    const std::pair<const char *, int> buttons[] = {{"Cancel", 1}, {"Continue", 0}};
    for (const auto &[title, tag] : buttons) {
        QPushButton *b = addButton(d, QLatin1String(title), QLatin1String(title));
        b->setProperty("tag", tag);
        // The lambda makes its own copy of the tag by name, since a structured binding cannot be
        // captured directly before C++20.
        QObject::connect(b, &QPushButton::clicked, c,
                         [c, tag = tag] { c->thermalMonitorWarningSheetButtonPressed(tag); });
    }
    return d;
}

QWidget *QVRunPanels::makeDebugInfoPanel(QVMainController *c) {
    // Qt::Tool makes the panel a window of its own in spite of its parent.
    auto *panel = new QWidget(c->mainWindow, Qt::Tool);
    panel->setObjectName(QStringLiteral("debugInfoWindow"));
    panel->setWindowTitle(QStringLiteral("Debug Info"));
    auto *form = new QFormLayout(panel);
    // Each row pairs a title with the address of a label pointer in the controller. The loop
    // stores the new label through that address, so the controller can set its text later. The
    // labels belong to the panel, so the pointers are good only as long as it lives.
    const std::pair<const char *, QLabel **> rows[] = {
        {"Kernel memory used:", &c->debugKernelMemoryUsed},
        {"Scratch space total:", &c->debugScratchSpaceTotal},
        {"Scratch space used:", &c->debugScratchSpaceUsed},
        {"Used for snapshot writes:", &c->debugSpaceUsedForSnapshotWrites},
        {"Used for writes:", &c->debugSpaceUsedForWrites},
        {"Used for moves:", &c->debugSpaceUsedForMoves},
        {"Used for B-tree:", &c->debugSpaceUsedForBTree},
        {"Number of mappings:", &c->debugNumberOfMappings},
        {"Bytes per mapping:", &c->debugBytesPerMapping},
    };
    for (const auto &[title, field] : rows) {
        *field = new QLabel(QStringLiteral("n/a"), panel);
        (*field)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        (*field)->setMinimumWidth(120);
        form->addRow(QLatin1String(title), *field);
    }
    return panel;
}
