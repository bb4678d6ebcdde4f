/*
 * Builds the five preference panes and ties their controls to the stored defaults. A control that
 * shows a default is filled first and connected afterwards, so building a pane writes nothing
 * back; from then on an edit is stored at once. The threshold fields and the file list also go
 * through the controller's hooks and then show what is stored. The table of files keeps no rows of
 * its own: its model asks a hook for the list whenever it needs it.
 */
#include "app/views/QVPreferenceViews.h"

#include "InterfaceKit/JTMutableArrayAdaptor.h"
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
#include <QTableView>
#include <QVBoxLayout>

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// The key doubles as the object name, so a box can be found by the default it edits. The
// connection comes after setChecked; the other way round, showing a stored true would store it
// again.
QCheckBox *box(QWidget *pane, const QString &title, const QString &key) {
    auto *check = new QCheckBox(title, pane);
    check->setObjectName(key);
    check->setChecked(defaults().boolForKey(key));
    QObject::connect(check, &QCheckBox::toggled, check,
                     [key](bool on) { defaults().setBoolForKey(on, key); });
    return check;
}

// The spin box limits what it shows to 30 to 90: a stored 95 appears as 90, but showing it does
// not change the stored value. The object name is the key by which coupleThresholds finds the
// default again.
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
    // Reads both fields back, since a change to one may have made the controller move the other.
    // Without the blocker setValue would emit valueChanged and run the handler below again for a
    // value that was not typed.
    auto refresh = [threshold, end] {
        for (QDoubleSpinBox *spin : {threshold, end}) {
            const QSignalBlocker quiet(spin);
            spin->setValue(defaults().doubleForKey(spin->objectName()));
        }
    };
    // The tag counts the fields, 0 for the threshold and 1 for the end; each handler captures its
    // own copy.
    int tag = 0;
    for (QDoubleSpinBox *spin : {threshold, end}) {
        QObject::connect(spin, &QDoubleSpinBox::valueChanged, spin,
                         [spin, tag, changed, refresh](double v) {
                             // The value is stored before the hook runs, so the controller finds
                             // it in the defaults, and the refresh comes last to show any
                             // correction. Entering 50 in the first field stores 50 under
                             // "overheatThreshold", calls changed(0) and then reloads both fields.
                             defaults().setDoubleForKey(v, spin->objectName());
                             if (changed) changed(tag);
                             refresh();
                         });
        ++tag;
    }
}

// The list of files deleted before a run, over the stored list: each row
// an entry {"filename", "recursive"}, each edit stored at once through a new
// array adaptor, so the table always shows what is stored.
class FilesToDeleteModel : public QAbstractTableModel {
  public:
    FilesToDeleteModel(std::function<std::shared_ptr<JTMutableArrayAdaptor>()> list,
                       QObject *parent)
        : QAbstractTableModel(parent), list_(std::move(list)) {}

    // A valid parent has no children in a flat table, and without a list function there are no
    // rows.
    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() || !list_ ? 0 : int(list_()->count());
    }
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 2;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        return section == 0 ? QStringLiteral("File") : QStringLiteral("Recursive");
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override {
        const Qt::ItemFlags base = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        return index.column() == 0 ? base | Qt::ItemIsEditable : base | Qt::ItemIsUserCheckable;
    }
    QVariant data(const QModelIndex &index, int role) const override {
        const auto entry = element(index.row());
        if (!entry) return {};
        if (index.column() == 0 && (role == Qt::DisplayRole || role == Qt::EditRole))
            return entry->objectForKey(QStringLiteral("filename"));
        if (index.column() == 1 && role == Qt::CheckStateRole)
            return entry->objectForKey(QStringLiteral("recursive")).toBool() ? Qt::Checked
                                                                             : Qt::Unchecked;
        return {};
    }
    // The edit goes through the entry's adaptor, and dataChanged then makes the views read the
    // cell again. False tells the view that nothing was changed, as for an unreadable entry or a
    // role the column does not take.
    bool setData(const QModelIndex &index, const QVariant &value, int role) override {
        const auto entry = element(index.row());
        if (!entry) return false;
        if (index.column() == 0 && role == Qt::EditRole)
            entry->setValueForKey(value.toString().trimmed(), QStringLiteral("filename"));
        else if (index.column() == 1 && role == Qt::CheckStateRole)
            entry->setValueForKey(value.toInt() == Qt::Checked, QStringLiteral("recursive"));
        else
            return false;
        emit dataChanged(index, index);
        return true;
    }

    // A new entry at the end, not recursive, its name still to be typed.
    int addEntry() {
        // The new row is the count before the insertion: with three entries it is 3. The list has
        // to change between beginInsertRows and endInsertRows, or the views' idea of the rows no
        // longer fits the model.
        const int row = rowCount();
        beginInsertRows({}, row, row);
        list_()->addObject(QVariantMap{{QStringLiteral("filename"), QString()},
                                       {QStringLiteral("recursive"), false}});
        endInsertRows();
        return row;
    }
    void removeEntry(int row) {
        // Rows out of range are ignored, because beginRemoveRows may only announce a row that
        // exists.
        if (row < 0 || row >= rowCount()) return;
        beginRemoveRows({}, row, row);
        list_()->removeObjectAtIndex(row);
        endRemoveRows();
    }
    // The stored list was replaced as a whole.
    void reload() {
        // Nothing changes between the two calls, as the list has been replaced by then; the reset
        // makes the views drop their selection and read all rows again.
        beginResetModel();
        endResetModel();
    }

  private:
    // The entry at the row as an adaptor; none for an entry that is not a
    // dictionary (a damaged preference) or a row that is gone.
    std::shared_ptr<JTMutableDictInArrayAdaptor> element(int row) const {
        if (!list_ || row < 0) return nullptr;
        // Fetched once for the whole lookup, so the bounds check and the access use the same
        // adaptor.
        const std::shared_ptr<JTMutableArrayAdaptor> list = list_();
        if (row >= list->count()) return nullptr;
        const JTMutableArrayAdaptor::Element e = list->objectAtIndex(row);
        const auto *entry = std::get_if<std::shared_ptr<JTMutableDictInArrayAdaptor>>(&e);
        return entry ? *entry : nullptr;
    }

    std::function<std::shared_ptr<JTMutableArrayAdaptor>()> list_;
};

// The pane has no parent, so the shared pointer owns it; widgets made with the pane as parent are
// deleted along with it.
std::shared_ptr<QWidget> pane(int width, int height) {
    auto view = std::make_shared<QWidget>();
    view->resize(width, height);
    return view;
}

} // namespace

// The plain pointers in the result belong to their panes and end with them. HOOKS is read only
// during the call, and what a connection needs later is copied.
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
        // The path is not typed here: the chooser gets this field as its result field.
        sound->setReadOnly(true);
        sound->setText(defaults().stringForKey(QStringLiteral("soundToPlayWhenDone")));
        auto *choose = new QPushButton(QStringLiteral("Choose…"), v.general.get());
        choose->setObjectName(QStringLiteral("chooseSoundFile"));
        auto *chooser = new QVSoundFileChooser(v.general.get(), sound);
        // The chooser is no QObject and has no parent to delete it, so the end of the pane does.
        // The pane's children, the button among them, are gone before destroyed is emitted, so no
        // click can reach a deleted chooser.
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
        // textEdited is emitted for typing but not for setText, so each keystroke stores the whole
        // text while filling the field stores nothing.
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
        // A range from 0 to 0 turns the bar into a busy indicator without a percentage.
        v.checkingProgressBar->setRange(0, 0);
        v.checkingProgressBar->setMaximumHeight(12);
        v.checkingProgressBar->setTextVisible(false);
        v.checkingProgressBar->hide();
        v.lastCheckDate = new QLabel(v.updates.get());
        // A value that is no date converts to an invalid QDateTime, which is shown as "Never
        // checked".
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
        auto *table = new QTableView(v.filesToDelete.get());
        table->setObjectName(QStringLiteral("filesToDelete"));
        // Parented to the table, so the model is deleted with it.
        auto *model = new FilesToDeleteModel(hooks.mutableFilesToDelete, table);
        table->setModel(model);
        table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        table->verticalHeader()->hide();
        // Whole rows have to be selected, because selectedRows, which the remove button uses,
        // lists only rows selected in every column.
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::SingleSelection);
        auto *buttons = new QHBoxLayout;
        auto *add = new QPushButton(QStringLiteral("+"), v.filesToDelete.get());
        add->setObjectName(QStringLiteral("addFileToDelete"));
        auto *remove = new QPushButton(QStringLiteral("−"), v.filesToDelete.get());
        remove->setObjectName(QStringLiteral("removeFileToDelete"));
        auto *reset = new QPushButton(QStringLiteral("Reset to Defaults"), v.filesToDelete.get());
        reset->setObjectName(QStringLiteral("resetFilesToDelete"));
        // addEntry must come first, as the index is valid only once the row exists; the name cell
        // then opens for typing.
        QObject::connect(add, &QPushButton::clicked, table, [table, model] {
            const QModelIndex name = model->index(model->addEntry(), 0);
            table->setCurrentIndex(name);
            table->edit(name);
        });
        QObject::connect(remove, &QPushButton::clicked, table, [table, model] {
            const QModelIndexList rows = table->selectionModel()->selectedRows();
            if (!rows.isEmpty()) model->removeEntry(rows.first().row());
        });
        // Copied, because HOOKS may be gone by the time the button is clicked.
        const auto resetList = hooks.resetFilesToDelete;
        QObject::connect(reset, &QPushButton::clicked, table, [model, resetList] {
            // The list is replaced first and the model reset after it, so that the table reads the
            // new rows.
            if (resetList) resetList();
            model->reload();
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
