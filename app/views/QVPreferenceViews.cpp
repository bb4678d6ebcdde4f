#include "app/views/QVPreferenceViews.h"

#include "JTApp/JTUserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

QCheckBox *box(QWidget *pane, const QString &title, const QString &key) {
    auto *check = new QCheckBox(title, pane);
    check->setObjectName(key);
    check->setChecked(defaults().boolForKey(key));
    QObject::connect(check, &QCheckBox::toggled, check,
                     [key](bool on) { defaults().setBoolForKey(on, key); });
    return check;
}

QDoubleSpinBox *degrees(QWidget *pane, const QString &key) {
    auto *spin = new QDoubleSpinBox(pane);
    spin->setObjectName(key);
    spin->setRange(30, 90);
    spin->setSuffix(QStringLiteral(" °C"));
    spin->setValue(defaults().doubleForKey(key));
    QObject::connect(spin, &QDoubleSpinBox::valueChanged, spin,
                     [key](double v) { defaults().setDoubleForKey(v, key); });
    return spin;
}

std::shared_ptr<QWidget> pane(int width, int height) {
    auto view = std::make_shared<QWidget>();
    view->resize(width, height);
    return view;
}

} // namespace

QVPreferenceViews QVPreferenceViews::make() {
    QVPreferenceViews v;

    v.general = pane(440, 200);
    {
        auto *form = new QVBoxLayout(v.general.get());
        form->addWidget(new QLabel(QStringLiteral("When a run has finished:"), v.general.get()));
        form->addWidget(box(v.general.get(), QStringLiteral("Play a sound"),
                            QStringLiteral("playSoundWhenDone")));
        form->addWidget(box(v.general.get(), QStringLiteral("Send an e-mail"),
                            QStringLiteral("sendMailWhenDone")));
        form->addWidget(box(v.general.get(), QStringLiteral("Put the computer to sleep"),
                            QStringLiteral("sendMachineToSleepWhenDone")));
        form->addWidget(box(v.general.get(), QStringLiteral("Turn the computer off"),
                            QStringLiteral("turnMachineOffWhenDone")));
        form->addWidget(box(v.general.get(), QStringLiteral("Follow the run on the block map"),
                            QStringLiteral("enableDefragFollowing")));
        form->addStretch();
    }

    v.safety = pane(440, 200);
    {
        auto *form = new QFormLayout(v.safety.get());
        form->addRow(box(v.safety.get(), QStringLiteral("Verify every write"),
                         QStringLiteral("verifyWrites")));
        form->addRow(box(v.safety.get(), QStringLiteral("Pause when the disk overheats"),
                         QStringLiteral("enableThermalMonitor")));
        form->addRow(QStringLiteral("Pause above:"),
                     degrees(v.safety.get(), QStringLiteral("overheatThreshold")));
        form->addRow(QStringLiteral("Resume at or below:"),
                     degrees(v.safety.get(), QStringLiteral("overheatEndThreshold")));
    }

    v.mail = pane(440, 140);
    {
        auto *form = new QFormLayout(v.mail.get());
        v.mailClientPopUp = new QComboBox(v.mail.get());
        v.mailClientPopUp->setObjectName(QStringLiteral("mailClientPopUp"));
        v.mailClientPopUp->setIconSize(QSize(16, 16));
        form->addRow(QStringLiteral("Send with:"), v.mailClientPopUp);
        auto *address = new QLineEdit(v.mail.get());
        const QString key = QStringLiteral("addressToSendEmailTo");
        address->setText(defaults().stringForKey(key));
        QObject::connect(address, &QLineEdit::textEdited, address,
                         [key](const QString &text) { defaults().setObjectForKey(text, key); });
        form->addRow(QStringLiteral("Send to:"), address);
    }

    v.updates = pane(440, 150);
    {
        auto *form = new QVBoxLayout(v.updates.get());
        form->addWidget(box(v.updates.get(), QStringLiteral("Check for updates automatically"),
                            QStringLiteral("JTUpdate:autoUpdatesEnabled")));
        auto *row = new QHBoxLayout;
        v.checkForUpdatesButton = new QPushButton(QStringLiteral("Check Now"), v.updates.get());
        v.checkingProgressBar = new QProgressBar(v.updates.get());
        v.checkingProgressBar->setRange(0, 0);
        v.checkingProgressBar->setMaximumHeight(12);
        v.checkingProgressBar->setTextVisible(false);
        v.checkingProgressBar->hide();
        v.lastCheckDate = new QLabel(v.updates.get());
        const QDateTime last =
            defaults().objectForKey(QStringLiteral("JTUpdate:lastUpdateDate")).toDateTime();
        v.lastCheckDate->setText(last.isValid()
                                     ? QStringLiteral("Last checked: %1")
                                           .arg(QLocale().toString(last, QLocale::ShortFormat))
                                     : QStringLiteral("Never checked"));
        row->addWidget(v.checkForUpdatesButton);
        row->addWidget(v.checkingProgressBar, 1);
        row->addWidget(v.lastCheckDate, 1);
        form->addLayout(row);
        form->addStretch();
    }

    v.filesToDelete = pane(440, 220);
    {
        auto *form = new QVBoxLayout(v.filesToDelete.get());
        form->addWidget(box(v.filesToDelete.get(),
                            QStringLiteral("Delete these files before an off-line run"),
                            QStringLiteral("shouldDeleteFilesBeforeDefrag")));
        auto *list = new QListWidget(v.filesToDelete.get());
        for (const QVariant &entry : defaults().arrayForKey(QStringLiteral("filesToDelete"))) {
            const QVariantMap item = entry.toMap();
            const QString name = item.value(QStringLiteral("filename")).toString();
            list->addItem(item.value(QStringLiteral("recursive")).toBool()
                              ? QStringLiteral("%1 (and what it holds)").arg(name)
                              : name);
        }
        form->addWidget(list);
    }
    return v;
}
