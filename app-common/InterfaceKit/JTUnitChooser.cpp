/*
 * Builds the table of units offered by the interface and picks a readable unit for a byte count.
 * The automatic entry carries a pointer to the shared chooser, through which a formatter asks for
 * the real unit once it has a value. The tags returned by the choice are those the table gives its
 * entries, so the two must change together.
 */
#include "InterfaceKit/JTUnitChooser.h"

#include "JTApp/JTUserDefaults.h"

#include <QCoreApplication>

namespace {

QString unitName(const char *name) {
    // Translated when the table is built; a table already handed out keeps its names.
    return QCoreApplication::translate("JTUnitChooser", name);
}

JTUnitInfo unit(const char *name, int64_t tag, uint64_t factor) {
    JTUnitInfo info;
    info.name = unitName(name);
    info.tag = tag;
    info.scaleFactor = factor;
    return info;
}

} // namespace

JTUnitChooser &JTUnitChooser::unitChooser() {
    // Never deleted, so the chooser pointers held in tables stay valid until the process ends.
    static JTUnitChooser *shared = new JTUnitChooser;
    return *shared;
}

JTUnitInformation JTUnitChooser::unitInformationWithIECUnits(bool iec) const {
    JTUnitInformation table;
    table.reserve(15);
    JTUnitInfo automatic = unit("Auto", JTUnitAuto, 0);
    automatic.chooser = &unitChooser();
    table << automatic << JTUnitInfo::separator();

    // The block size is copied here, so a later setBlockSize affects new tables only.
    JTUnitInfo blocks = unit("block(s)", JTUnitBlocks, blockSize_);
    blocks.pluralName = unitName("blocks");
    blocks.singularName = unitName("block");
    // A file's last block is taken whole, however little of it is used.
    blocks.wholeUnits = true;
    table << blocks << JTUnitInfo::separator();

    JTUnitInfo bytes = unit("byte(s)", JTUnitBytes, 1);
    bytes.pluralName = unitName("bytes");
    bytes.singularName = unitName("byte");
    table << bytes << JTUnitInfo::separator();

    table << unit(iec ? "KiB" : "KB", JTUnitKB, 1ull << 10)
          << unit(iec ? "MiB" : "MB", JTUnitMB, 1ull << 20)
          << unit(iec ? "GiB" : "GB", JTUnitGB, 1ull << 30)
          << unit(iec ? "TiB" : "TB", JTUnitTB, 1ull << 40) << JTUnitInfo::separator();

    const char *iecNames[] = {"kB", "MB", "GB", "TB"};
    const char *otherNames[] = {"KB10", "MB10", "GB10", "TB10"};
    uint64_t factor = 1000;
    for (int k = 0; k < 4; ++k, factor *= 1000) {
        // Relies on the four decimal tags being consecutive, from JTUnitKB10 (6) to JTUnitTB10
        // (9).
        JTUnitInfo info = unit(iec ? iecNames[k] : otherNames[k], JTUnitKB10 + k, factor);
        // "10" is drawn as a subscript.
        if (!iec) info.subscriptSuffixLen = 2;
        table << info;
    }
    return table;
}

int32_t JTUnitChooser::bestUnitForValueInFamily(uint64_t v, bool base10) {
    if (base10) {
        if (v < 8000) return JTUnitBytes;
        // The limits lie just under the round numbers because of rounding to two decimals: 999,994
        // bytes give 999.99, but 999,995 would give 1000.00, so it moves up and reads 1.00 in the
        // next unit.
        if (v < 999995) return JTUnitKB10;
        if (v < 999995000) return JTUnitMB10;
        if (v < 999995000000) return JTUnitGB10;
        return JTUnitTB10;
    }
    // Counts below 8 KB stay exact in bytes: 8191 is shown as bytes, 8192 as 8 KB.
    if (v < 8192) return JTUnitBytes;
    if (v < (1ull << 20)) return JTUnitKB;
    if (v < (1ull << 30)) return JTUnitMB;
    if (v < (1ull << 40)) return JTUnitGB;
    return JTUnitTB;
}

int32_t JTUnitChooser::bestUnitForValue(uint64_t bytes) const {
    const bool base10 =
        JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("sizesUseBase10Units"));
    return bestUnitForValueInFamily(bytes, base10);
}
