/*
 * Turns catalogue objects into maps of named values ready for display. One object is read field by
 * field, with its class and colour taken from the classification engine when that engine fits the
 * volume. A selection of several objects is described one at a time, and the maps are then merged
 * key by key, differing values giving way to a marker. An empty selection gets a map of
 * placeholders instead. Nothing is kept between calls, so each result reflects the objects and the
 * engine as they are at that moment.
 */
#include "app/controller/QVFileInfo.h"

#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "volume/QVCatalogObject.h"

#include <QColor>
#include <QCoreApplication>
#include <QDateTime>

#include <sys/stat.h>

namespace QVFileInfo {

namespace {

// Free functions have no QObject::tr, so the context is given here by hand. Translations must be
// filed under the same context name; otherwise the source text comes back unchanged.
QString tr(const char *text) {
    return QCoreApplication::translate("QVFileInfo", text);
}

// Packs four characters into a big-endian word, so "hlnk" becomes 0x686C6E6B. The parameter type
// admits only a literal of four characters plus its terminator. The casts to uint8_t keep a
// character above 0x7F from sign-extending over the other bytes.
constexpr uint32_t fourCC(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 |
           uint32_t(uint8_t(c[2])) << 8 | uint32_t(uint8_t(c[3]));
}

QColor colour(const QVClassificationColor &c) {
    return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha);
}

// A date the object reports as null is a null value.
QVariant dateValue(bool isNull, const QDateTime &date) {
    return isNull ? QVariant() : QVariant(date);
}

// The text of the file type bits; empty for a regular file or none.
QString modeKind(uint16_t mode) {
    // The type bits form one number, not separate flags, so they are masked out and compared
    // whole; testing single bits would confuse types that share them.
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return tr("Named Pipe (FIFO)");
    case S_IFCHR:
        return tr("Character Device");
    case S_IFDIR:
        return tr("Directory");
    case S_IFBLK:
        return tr("Block Device");
    case S_IFLNK:
        return tr("Symbolic Link");
    case S_IFSOCK:
        return tr("Socket");
    case 0160000: // white-out
        return tr("White-out");
    default:
        return {};
    }
}

} // namespace

QString permissionString(uint16_t mode) {
    QString s(9, QLatin1Char('-'));
    const char *rwx = "rwx";
    // The mask runs from owner read (0400) down to execute for others (0001), while i % 3 picks
    // the letter: 0644 gives rw-r--r--.
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i)) s[i] = QLatin1Char(rwx[i % 3]);
    struct Special {
        uint16_t bit;
        int place;
        char on, off;
    } const specials[] = {{S_ISUID, 2, 's', 'S'}, {S_ISGID, 5, 's', 'S'}, {S_ISVTX, 8, 't', 'T'}};
    // Must follow the loop above, because it reads the execute place to choose the letter: lower
    // case when execute is also set, upper case when it is not. 04755 gives rwsr-xr-x, 01644 gives
    // rw-r--r-T.
    for (const Special &sp : specials)
        if (mode & sp.bit)
            s[sp.place] = QLatin1Char(s[sp.place] == QLatin1Char('x') ? sp.on : sp.off);
    return s;
}

QString modeText(uint16_t mode) {
    // The mask keeps the twelve permission and special bits and drops the file type, so 0100644
    // reads "0644 (rw-r--r--)".
    return QString::asprintf("%04o (%s)", mode & 0xFFF, qUtf8Printable(permissionString(mode)));
}

// Most values here are the text "n/a", including size and the dates, which have other types when a
// file is described. A reader of these maps must accept both.
QVariantMap emptyFileInfo() {
    const QString na = QStringLiteral("n/a");
    return {{QStringLiteral("name"), QString(QStringLiteral(""))},
            {QStringLiteral("size"), na},
            {QStringLiteral("cnid"), na},
            {QStringLiteral("className"), na},
            {QStringLiteral("classColor"), QVariant()},
            {QStringLiteral("nonFileItem"), false},
            {QStringLiteral("paths"), QStringList()},
            {QStringLiteral("type"), na},
            {QStringLiteral("creationDate"), na},
            {QStringLiteral("modificationDate"), na},
            {QStringLiteral("attributeModificationDate"), na},
            {QStringLiteral("accessDate"), na},
            {QStringLiteral("backupDate"), na},
            {QStringLiteral("owner"), na},
            {QStringLiteral("group"), na},
            {QStringLiteral("mode"), na},
            {QStringLiteral("path"), na}};
}

QVariantMap fileInfoFromFile(QVCatalogObject &file, QVClassificationEngine *classifier,
                             const QVVolumeHolder *holder) {
    QVariantMap info;
    QString name = file.name();
    // Only a null name is replaced; an empty one stays empty. Line feeds become a visible arrow so
    // that the name stays on one line.
    if (name.isNull())
        name = QStringLiteral("<unknown>");
    else
        name.replace(QLatin1Char('\n'), QChar(0x21B5)); // ↵
    info.insert(QStringLiteral("name"), name);
    info.insert(QStringLiteral("size"), QVariant::fromValue<qulonglong>(file.sizeForDisplay()));
    // An ID of 0 counts as having none.
    info.insert(QStringLiteral("cnid"),
                file.cnid() ? QString::number(file.cnid()) : QStringLiteral("n/a"));

    // A class set compiled for another volume cannot tell.
    QVClassificationClass *cls = nullptr;
    QString className;
    // The null test has to come first, as the second one calls the engine. In both cases cls stays
    // null, so the colour is that of no class and the special-file test below rests on the
    // object's kind alone.
    if (!classifier || classifier->needsRecompileForVolume(holder)) {
        className = classifier ? QStringLiteral("<unknown>") : tr("Unclassified");
    } else {
        // The display class takes precedence; the ordinary class is asked for only when there is
        // none.
        cls = classifier->displayClassFromCatalogFile(file);
        if (!cls) cls = classifier->classFromCatalogFile(file);
        className = cls ? cls->name() : tr("Unclassified");
    }
    info.insert(QStringLiteral("className"), className);
    info.insert(QStringLiteral("classColor"),
                colour(cls ? cls->color() : QVClassificationClass::noClassColor()));

    // The type is settled in layers, later ones overriding earlier: first the object's kind and
    // class, then the file type bits of its mode, last the type and creator codes. The paths and
    // nonFileItem follow the first layer only and keep their values when the text changes.
    QString type;
    const int kind = file.kind();
    if (kind == QVCatalogObjectKindMainHeader || kind == QVCatalogObjectKindAlternateHeader ||
        kind == QVCatalogObjectKindSystemFile || (cls && cls->isSpecialFile())) {
        type = tr("Special File");
        info.insert(QStringLiteral("paths"), QStringList());
        info.insert(QStringLiteral("nonFileItem"), true);
    } else {
        info.insert(QStringLiteral("paths"), file.paths().value_or(QStringList()));
        info.insert(QStringLiteral("nonFileItem"), false);
        if (kind == QVCatalogObjectKindFolderLink)
            type = tr("Folder Alias");
        else if (file.isCompressed())
            type = tr("Compressed File");
        else
            type = tr("Normal File");
    }
    const uint16_t mode = file.fileMode();
    // A regular file or a mode without type bits gives an empty text and leaves the earlier choice
    // standing.
    if (QString bits = modeKind(mode); !bits.isEmpty()) type = bits;
    // HFS+ marks a link file by this pair of codes, so both must match. The check comes last
    // because the mode of a hard link's file need not reveal it.
    if (file.type() == fourCC("hlnk") && file.creator() == fourCC("hfs+"))
        type = tr("Hard Link");
    else if (file.type() == fourCC("slnk") && file.creator() == fourCC("rhap"))
        type = tr("Symbolic Link");
    info.insert(QStringLiteral("type"), type);

    info.insert(QStringLiteral("creationDate"), file.creationDate());
    // A missing date becomes an invalid QVariant, so two files that both lack it still agree when
    // merged.
    info.insert(QStringLiteral("modificationDate"),
                dateValue(file.contentModificationDateIsNull(), file.contentModificationDate()));
    info.insert(
        QStringLiteral("attributeModificationDate"),
        dateValue(file.attributeModificationDateIsNull(), file.attributeModificationDate()));
    info.insert(QStringLiteral("accessDate"),
                dateValue(file.accessDateIsNull(), file.accessDate()));
    info.insert(QStringLiteral("backupDate"),
                dateValue(file.backupDateIsNull(), file.backupDate()));
    info.insert(QStringLiteral("owner"), file.owner());
    info.insert(QStringLiteral("group"), file.group());
    info.insert(QStringLiteral("mode"), modeText(mode));
    return info;
}

QVariantMap fileInfoFromFiles(const std::vector<std::shared_ptr<QVCatalogObject>> &files,
                              QVClassificationEngine *classifier, const QVVolumeHolder *holder) {
    if (files.empty()) return emptyFileInfo();
    QVariantMap merged;
    QStringList paths;
    for (const auto &file : files) {
        // Null entries are skipped and do not count as a difference.
        if (!file) continue;
        const QVariantMap info = fileInfoFromFile(*file, classifier, holder);
        for (auto it = info.begin(); it != info.end(); ++it) {
            // Paths are gathered from all the files in order, never compared, so they do not turn
            // into the marker.
            if (it.key() == QLatin1String("paths")) {
                paths += it->toStringList();
                continue;
            }
            // The first file sets the value and a later, different one replaces it with the
            // marker. Sizes 10, 10, 20 end as the marker, and a further 10 differs from the marker
            // and sets it again. Any key can change type this way, nonFileItem included.
            auto found = merged.find(it.key());
            if (found == merged.end())
                merged.insert(it.key(), *it);
            else if (*found != *it)
                *found = kMultipleSelection;
        }
    }
    merged.insert(QStringLiteral("paths"), paths);
    return merged;
}

} // namespace QVFileInfo
