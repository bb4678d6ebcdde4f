// Run control: the class sets, the volume read, the list of files to delete
// and the start of the window's work.
#include "app/controller/QVMainController.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPopUpButton.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace {

QString name(const QVariant &entry) {
    return entry.toMap().value(QStringLiteral("Name")).toString();
}
QString path(const QVariant &entry) {
    return entry.toMap().value(QStringLiteral("Path")).toString();
}

QString abbreviatedWithTilde(const QString &p) {
    const QString home = QDir::homePath();
    if (p == home || p.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + p.mid(home.size());
    return p;
}

QVariantMap entryFor(const QFileInfo &file) {
    return {{QStringLiteral("Name"), file.completeBaseName()},
            {QStringLiteral("Path"), file.absoluteFilePath()}};
}

} // namespace

QVariantList QVMainController::defaultFilesToDelete() {
    auto entry = [](const char *filename, bool recursive) {
        return QVariantMap{{QStringLiteral("filename"), QString::fromLatin1(filename)},
                           {QStringLiteral("recursive"), recursive}};
    };
    return {entry("/private/tmp/*", true), entry("/private/var/tmp/*", true),
            entry("/private/var/vm/*", false)};
}

void QVMainController::updateClassSetsList() {
    QVariantList list;
    const QDir resources(JTBundle::mainBundle().resourcePath());
    for (const QFileInfo &file :
         resources.entryInfoList({QStringLiteral("*.classes")}, QDir::Files, QDir::Name)) {
        const QString base = file.completeBaseName();
        if (base == QLatin1String("builtin") || base == QLatin1String("Default")) continue;
        list.append(entryFor(file));
    }
    // The user's and the system's data folders stand for the Library
    // folders of all domains.
    for (const QString &library :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        QDirIterator walk(library + QStringLiteral("/Korvane"), {QStringLiteral("*.classes")},
                          QDir::Files, QDirIterator::Subdirectories);
        while (walk.hasNext()) list.append(entryFor(QFileInfo(walk.next())));
    }
    std::stable_sort(list.begin(), list.end(), [](const QVariant &a, const QVariant &b) {
        if (name(a) != name(b)) return name(a) < name(b);
        return path(a) < path(b);
    });
    classSetsList = list;

    classSetPopUp->removeAllItems();
    const Qt::KeyboardModifiers modifiers = Qt::ControlModifier | Qt::AltModifier;
    classSetPopUp->addItemWithTitle(QStringLiteral("Default"), -1,
                                    QKeySequence(QKeyCombination(modifiers, Qt::Key_1)));
    if (!list.isEmpty()) classSetPopUp->addSeparator();
    bool previousExtended = false;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString n = name(list[i]);
        const bool clashesWithNext = i + 1 < list.size() && name(list[i + 1]) == n;
        const bool clashesWithPrevious = previousExtended && name(list[i - 1]) == n;
        bool titleTaken = false;
        for (QAction *item : classSetPopUp->itemArray())
            titleTaken = titleTaken || (!item->isSeparator() && item->text() == n);
        const bool extend = clashesWithNext || clashesWithPrevious || titleTaken;
        const QString title =
            extend ? QStringLiteral("%1 (%2)").arg(n, abbreviatedWithTilde(path(list[i]))) : n;
        previousExtended = extend;
        const int before = classSetPopUp->numberOfItems();
        const QKeySequence key =
            before <= 9 ? QKeySequence(QKeyCombination(modifiers, Qt::Key(Qt::Key_0 + before)))
                        : QKeySequence();
        classSetPopUp->addItemWithTitle(title, int(i), key);
    }
}

// The first listed set of that name: listing every entry, clashing names
// included, its item stands two places further on (after "Default" and the
// separator). None: the "Default" item.
int QVMainController::classSetItemIndexForName(const QString &wanted) const {
    for (qsizetype i = 0; i < classSetsList.size(); ++i)
        if (name(classSetsList[i]) == wanted) return int(i) + 2;
    return 0;
}

void QVMainController::changeClassSet() {
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    const auto previous = classifier;
    QAction *item = classSetPopUp->selectedItem();
    const int tag = item ? item->data().toInt() : -1;
    if (tag >= 0 && tag < classSetsList.size()) {
        classifier.reset();
        classifier = QVClassificationEngine::classificationEngineFromFile(path(classSetsList[tag]));
        if (classifier) {
            defaults.setObjectForKey(name(classSetsList[tag]), QStringLiteral("classSet"));
        } else {
            QApplication::beep();
            classSetPopUp->selectItemAtIndex(0);
            classifier = defaultClassifier;
            defaults.removeObjectForKey(QStringLiteral("classSet"));
        }
    } else {
        classifier = defaultClassifier;
        if (tag != -1) classSetPopUp->selectItemAtIndex(0);
        defaults.removeObjectForKey(QStringLiteral("classSet"));
    }
    if (classifier == previous) return;
    colourEditingClass = nullptr;
    processColourOverrides();
    reloadClassKeyTable();
    readSelectedVolume();
}

// The overrides are stored by class name as colour text ("#rrggbb" or the
// rule files' own colour notation).
void QVMainController::processColourOverrides() {
    if (!classifier) return;
    const QVariantMap overrides =
        JTUserDefaults::standardUserDefaults().dictionaryForKey(QStringLiteral("colourOverrides"));
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        QVClassificationClass *cls = classifier->classWithName(it.key());
        if (!cls) continue;
        const QColor colour(it.value().toString());
        if (colour.isValid())
            cls->setColor({float(colour.redF()), float(colour.greenF()), float(colour.blueF()),
                           float(colour.alphaF())});
    }
}

void QVMainController::readSelectedVolume() {
    if (!diskController) return;
    diskController->setClassifier(classifier);
    if (!aboutToDefrag && selectedDisk)
        diskController->readDiskInBackground(selectedDisk->mediaBSDName());
}

void QVMainController::spawnUnderlings() {
    mainWindow->show();
    startVolumeListUpdater();
}
