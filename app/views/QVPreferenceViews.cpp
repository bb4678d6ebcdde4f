#include "app/views/QVPreferenceViews.h"

#include "JTApp/JTUserDefaults.h"
#include "app/views/QVPanels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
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
    return spin;
}

// The two thresholds: each stores its value, the controller keeps the pair
// in order, and both fields then show what is stored.
void coupleThresholds(QDoubleSpinBox *threshold, QDoubleSpinBox *end,
                      const std::function<void(int)> &changed) {
    auto refresh = [threshold, end] {
        for (QDoubleSpinBox *spin : {threshold, end}) {
            const QSignalBlocker quiet(spin);
            spin->setValue(defaults().doubleForKey(spin->objectName()));
        }
    };
    int tag = 0;
    for (QDoubleSpinBox *spin : {threshold, end}) {
        QObject::connect(spin, &QDoubleSpinBox::valueChanged, spin,
                         [spin, tag, changed, refresh](double v) {
                             defaults().setDoubleForKey(v, spin->objectName());
                             if (changed) changed(tag);
                             refresh();
                         });
        ++tag;
    }
}

// The list of files deleted before a run, as the stored list has it.
void fillFilesToDelete(QTableWidget *table) {
    const QSignalBlocker quiet(table);
    table->setRowCount(0);
    for (const QVariant &entry : defaults().arrayForKey(QStringLiteral("filesToDelete"))) {
        const QVariantMap item = entry.toMap();
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0,
                       new QTableWidgetItem(item.value(QStringLiteral("filename")).toString()));
        auto *recursive = new QTableWidgetItem;
        recursive->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        recursive->setCheckState(item.value(QStringLiteral("recursive")).toBool() ? Qt::Checked
                                                                                  : Qt::Unchecked);
        table->setItem(row, 1, recursive);
    }
}

QVariantList filesToDeleteIn(const QTableWidget *table) {
    QVariantList list;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QString name =
            table->item(row, 0) ? table->item(row, 0)->text().trimmed() : QString();
        if (name.isEmpty()) continue; // a row not filled in yet
        list << QVariantMap{
            {QStringLiteral("filename"), name},
            {QStringLiteral("recursive"),
             table->item(row, 1) && table->item(row, 1)->checkState() == Qt::Checked}};
    }
    return list;
}

std::shared_ptr<QWidget> pane(int width, int height) {
    auto view = std::make_shared<QWidget>();
    view->resize(width, height);
    return view;
}

} // namespace

QVPreferenceViews QVPreferenceViews::make(const QVPreferenceHooks &hooks) {
    QVPreferenceViews v;

    v.general = pane(440, 200);
    {
        auto *form = new QVBoxLayout(v.general.get());
        form->addWidget(new QLabel(QStringLiteral("When a run has finished:"), v.general.get()));
        form->addWidget(box(v.general.get(), QStringLiteral("Play a sound"),
                            QStringLiteral("playSoundWhenDone")));
        // The sound: any file the chooser takes.
        auto *soundRow = new QHBoxLayout;
        auto *sound = new QLineEdit(v.general.get());
        sound->setObjectName(QStringLiteral("soundToPlayWhenDone"));
        sound->setReadOnly(true);
        sound->setText(defaults().stringForKey(QStringLiteral("soundToPlayWhenDone")));
        auto *choose = new QPushButton(QStringLiteral("Choose…"), v.general.get());
        choose->setObjectName(QStringLiteral("chooseSoundFile"));
        auto *chooser = new QVSoundFileChooser(v.general.get(), sound);
        QObject::connect(v.general.get(), &QObject::destroyed, [chooser] { delete chooser; });
        QObject::connect(choose, &QPushButton::clicked, choose,
                         [chooser] { chooser->chooseSoundFile(); });
        soundRow->addSpacing(20);
        soundRow->addWidget(sound, 1);
        soundRow->addWidget(choose);
        form->addLayout(soundRow);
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
        QDoubleSpinBox *threshold = degrees(v.safety.get(), QStringLiteral("overheatThreshold"));
        QDoubleSpinBox *end = degrees(v.safety.get(), QStringLiteral("overheatEndThreshold"));
        coupleThresholds(threshold, end, hooks.temperaturePreferenceChanged);
        form->addRow(QStringLiteral("Pause above:"), threshold);
        form->addRow(QStringLiteral("Resume at or below:"), end);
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
        // Paths (a trailing "*" takes what a folder holds) and whether
        // folders go with their contents; edits are stored at once.
        auto *table = new QTableWidget(0, 2, v.filesToDelete.get());
        table->setObjectName(QStringLiteral("filesToDelete"));
        table->setHorizontalHeaderLabels({QStringLiteral("File"), QStringLiteral("Recursive")});
        table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        table->verticalHeader()->hide();
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        fillFilesToDelete(table);
        const auto store = hooks.setFilesToDelete;
        QObject::connect(table, &QTableWidget::itemChanged, table, [table, store] {
            if (store) store(filesToDeleteIn(table));
        });
        auto *buttons = new QHBoxLayout;
        auto *add = new QPushButton(QStringLiteral("+"), v.filesToDelete.get());
        add->setObjectName(QStringLiteral("addFileToDelete"));
        auto *remove = new QPushButton(QStringLiteral("−"), v.filesToDelete.get());
        remove->setObjectName(QStringLiteral("removeFileToDelete"));
        auto *reset = new QPushButton(QStringLiteral("Reset to Defaults"), v.filesToDelete.get());
        reset->setObjectName(QStringLiteral("resetFilesToDelete"));
        QObject::connect(add, &QPushButton::clicked, table, [table] {
            const int row = table->rowCount();
            {
                const QSignalBlocker quiet(table);
                table->insertRow(row);
                auto *recursive = new QTableWidgetItem;
                recursive->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable |
                                    Qt::ItemIsSelectable);
                recursive->setCheckState(Qt::Unchecked);
                table->setItem(row, 1, recursive);
                table->setItem(row, 0, new QTableWidgetItem);
            }
            table->setCurrentCell(row, 0);
            table->editItem(table->item(row, 0));
        });
        QObject::connect(remove, &QPushButton::clicked, table, [table, store] {
            const int row = table->currentRow();
            if (row < 0) return;
            table->removeRow(row);
            if (store) store(filesToDeleteIn(table));
        });
        QObject::connect(reset, &QPushButton::clicked, table, [table, store] {
            if (store) store(std::nullopt);
            fillFilesToDelete(table);
        });
        buttons->addWidget(add);
        buttons->addWidget(remove);
        buttons->addStretch();
        buttons->addWidget(reset);
        form->addWidget(table);
        form->addLayout(buttons);
    }
    return v;
}
