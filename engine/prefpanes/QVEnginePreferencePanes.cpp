/*
 * Turns a fixed table of check boxes per engine into a preference pane whose boxes read and write
 * user defaults. QVInstallEnginePreferencePanes hands makePane to the engine layer; when called
 * for an engine, makePane takes the view kept in the engine's prefPaneView slot, or builds it from
 * the table, and wraps it in a new JTPreferencePane. The default's key ties the parts together: it
 * names the value in JTUserDefaults and is also the object name by which checkBoxForKey finds the
 * box. Each box writes on a toggle and listens for change notifications, so view and defaults
 * follow each other.
 */
#include "engine/prefpanes/QVEnginePreferencePanes.h"

#include "InterfaceKit/JTPreferencePane.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTUserDefaults.h"
#include "engine/engines/QVDefragEngine.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <vector>

namespace {

// One row of a pane. `needs` must point to an earlier row of the same list, since makeView looks
// it up among the boxes it has already built.
struct Box {
    const char *key;
    const char *text;
    // The box that must be on for this one to be usable (index, -1 none).
    int needs = -1;
};

QString tr(const char *text) {
    return QCoreApplication::translate("QVEnginePreferencePanes", text);
}

// The order of the rows is also what `needs` counts by, from zero: 3 in the Compact list is
// simpleCompactCompactsBTrees and 1 in the Metadata list is metadataCompactsBTrees. A row inserted
// above either of them means raising the index. An unlisted engine gets an empty list, which makes
// makeView answer null.
std::vector<Box> boxesOf(const QString &engine) {
    if (engine == QLatin1String("Compact"))
        return {
            {"simpleCompactRespectsMetadata", "Leave the metadata zone as it is"},
            {"simpleCompactAllowUnsafeMoves",
             "Allow unsafe moves (faster, but a power cut can damage a file)"},
            {"simpleCompactFullyCompact", "Compact fully, splitting files that fit no gap whole"},
            {"simpleCompactCompactsBTrees", "Compact the B-trees first"},
            {"simpleCompactRebuildsBTrees", "Rebuild the B-trees before compacting them", 3},
            {"compactUseOldEngine", "Keep the files in their order on the disk (slower)"},
        };
    if (engine == QLatin1String("Metadata"))
        return {
            {"metadataReservationsAreHardLimits",
             "Treat the reservations as hard limits (the rest goes behind)"},
            {"metadataCompactsBTrees", "Compact the B-trees first"},
            {"metadataRebuildsBTrees", "Rebuild the B-trees before compacting them", 1},
        };
    if (engine == QLatin1String("Optimize"))
        return {
            {"advancedDefragPerClassSort", "Sort the files of each class in the class's own order"},
        };
    return {};
}

const char *iconOf(const QString &engine) {
    if (engine == QLatin1String("Compact")) return "CompactPrefPaneIcon";
    if (engine == QLatin1String("Metadata")) return "MetadataPrefPaneIcon";
    return "AdvancedDefragPrefPaneIcon";
}

const char *headingOf(const QString &engine) {
    if (engine == QLatin1String("Compact"))
        return "Compact gathers the free space at the end of the volume.";
    if (engine == QLatin1String("Metadata"))
        return "Metadata gathers the volume's own structures at its start.";
    return "Optimize lays every file out in the order of its class.";
}

// One box bound to its user default: it shows the value and writes it when
// toggled, and follows changes that others make.
QCheckBox *boundBox(const Box &box, QWidget *parent) {
    const QString key = QString::fromLatin1(box.key);
    auto *check = new QCheckBox(tr(box.text), parent);
    check->setObjectName(key);
    check->setChecked(JTUserDefaults::standardUserDefaults().boolForKey(key));
    QObject::connect(check, &QCheckBox::toggled, check, [key](bool on) {
        JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
        // The comparison ends the loop with the observer below: when a notification sets the box,
        // the default already has that value and is not written a second time.
        if (defaults.boolForKey(key) != on) defaults.setBoolForKey(on, key);
    });
    const auto token = JTNotificationCenter::defaultCenter().addObserverForName(
        JTUserDefaultsDidChangeNotification, nullptr, [check, key](const JTNotification &note) {
            if (note.userInfo.value(QStringLiteral("key")).toString() == key)
                check->setChecked(JTUserDefaults::standardUserDefaults().boolForKey(key));
        });
    // The observer captures a bare pointer to the box and, unlike a Qt connection, does not end
    // with it. Without this removal the next change of the default would call into a deleted
    // widget.
    QObject::connect(check, &QObject::destroyed,
                     [token] { JTNotificationCenter::defaultCenter().removeObserver(token); });
    return check;
}

// The view comes back without a parent, so the caller has to take ownership; null when the engine
// has no boxes.
QWidget *makeView(const QString &engine) {
    const std::vector<Box> boxes = boxesOf(engine);
    if (boxes.empty()) return nullptr;
    auto *view = new QWidget;
    view->setObjectName(engine + QStringLiteral("Prefs"));
    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(20, 16, 20, 20);
    auto *heading = new QLabel(tr(headingOf(engine)), view);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    layout->addSpacing(6);
    std::vector<QCheckBox *> checks;
    for (const Box &box : boxes) {
        QCheckBox *check = boundBox(box, view);
        if (box.needs >= 0) {
            QCheckBox *needed = checks[static_cast<size_t>(box.needs)];
            // The connection below reports later toggles alone, so the starting state is set by
            // hand. Disabling a box leaves its check mark and its default as they were.
            check->setEnabled(needed->isChecked());
            QObject::connect(needed, &QCheckBox::toggled, check, &QCheckBox::setEnabled);
            // Indented under the box it depends on.
            auto *row = new QHBoxLayout;
            row->addSpacing(20);
            row->addWidget(check);
            layout->addLayout(row);
        } else {
            layout->addWidget(check);
        }
        // Done for indented and plain rows alike, so that an index into `checks` stays equal to
        // the row's index in `boxes`.
        checks.push_back(check);
    }
    layout->addStretch(1);
    // The preference window sizes itself to the pane.
    view->setFixedSize(view->sizeHint().expandedTo(QSize(480, 0)));
    return view;
}

// The pane is new on each call while the view is shared between them. When there is no view to
// build, the slot stays empty and the answer is null.
std::shared_ptr<JTPreferencePane> makePane(QVDefragEngine &engine, const QString &identifier) {
    std::shared_ptr<QObject> &kept = engine.prefPaneView();
    if (!kept) {
        QWidget *view = makeView(engine.identifier());
        if (!view) return nullptr;
        kept.reset(view);
    }
    auto pane = JTPreferencePane::preferencePaneWithIdentifier(identifier);
    const QString icon = JTBundle::mainBundle().pathForResourceOfType(
        QString::fromLatin1(iconOf(engine.identifier())), QStringLiteral("png"));
    if (!icon.isEmpty()) pane->setIcon(QIcon(icon));
    pane->setLabel(engine.name());
    // The aliasing constructor gives the pane a QWidget pointer that shares ownership with the
    // engine's QObject slot, so the view lives until both have let go. The cast relies on the slot
    // holding nothing but a widget.
    pane->setView(std::shared_ptr<QWidget>(kept, static_cast<QWidget *>(kept.get())));
    return pane;
}

} // namespace

void QVInstallEnginePreferencePanes() {
    QVDefragEngine::setPreferencePaneFactory(makePane);
}

QStringList QVEnginePreferencePanes::defaultKeysOfEngine(const QString &engineIdentifier) {
    QStringList keys;
    for (const Box &box : boxesOf(engineIdentifier)) keys << QString::fromLatin1(box.key);
    return keys;
}

// Searches the whole widget tree below the view, so boxes in indented rows are found too; null for
// a null view or a key without a box.
QCheckBox *QVEnginePreferencePanes::checkBoxForKey(QWidget *paneView, const QString &defaultKey) {
    return paneView ? paneView->findChild<QCheckBox *>(defaultKey) : nullptr;
}
