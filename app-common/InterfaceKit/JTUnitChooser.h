// The unit system behind every size the interface shows or takes: the unit
// table (which units exist, their tags, names and byte factors) and the
// chooser that picks the unit for a byte count when the unit is automatic.
#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// Maps a byte count to the tag of the unit to show it in.
class JTUnitTextFieldUnitChooser {
  public:
    virtual ~JTUnitTextFieldUnitChooser() = default;
    virtual int32_t bestUnitForValue(uint64_t bytes) const = 0;
};

// One element of a unit table: a separator (which only divides the unit menu
// into groups and is skipped by every lookup) or a unit entry.
struct JTUnitInfo {
    bool isSeparator = false;
    QString name;                        // "UnitName": menus, text, parsing
    std::optional<QString> pluralName;   // "UnitPluralName"
    std::optional<QString> singularName; // "UnitSingularName"
    int64_t tag = 0;                     // "UnitTag": also the menu item's tag
    uint64_t scaleFactor = 0;            // "UnitScaleFactor": bytes per unit; 0 for none
    // "UnitChooser": set only in an automatic entry; not owned.
    const JTUnitTextFieldUnitChooser *chooser = nullptr;
    int subscriptSuffixLen = 0; // "UnitSubscriptSuffixLen": trailing characters drawn small
    bool inMenu = true;         // "UnitInMenu"
    // A count of whole units (blocks): a part of one counts as one, and no
    // fraction is shown.
    bool wholeUnits = false;

    static JTUnitInfo separator() {
        JTUnitInfo info;
        info.isSeparator = true;
        return info;
    }
};

// Shared by value: formatters, fields and headers that copy it share one list.
using JTUnitInformation = QList<JTUnitInfo>;

// Tags of the standard table.
enum JTUnitTag : int64_t {
    JTUnitBlocks = 0,
    JTUnitBytes = 1,
    JTUnitKB = 2,
    JTUnitMB = 3,
    JTUnitGB = 4,
    JTUnitTB = 5,
    JTUnitKB10 = 6,
    JTUnitMB10 = 7,
    JTUnitGB10 = 8,
    JTUnitTB10 = 9,
    JTUnitAuto = 100,
};

class JTUnitChooser : public JTUnitTextFieldUnitChooser {
  public:
    // The process-wide chooser, made on first use (main thread).
    static JTUnitChooser &unitChooser();

    // A new standard table of 15 elements with the current block size; IEC
    // names ("KiB", "kB") or the others ("KB", "KB10").
    JTUnitInformation unitInformationWithIECUnits(bool iec) const;
    // The same from the shared chooser.
    static JTUnitInformation standardUnitInformationWithIECUnits(bool iec) {
        return unitChooser().unitInformationWithIECUnits(iec);
    }

    // The user default "sizesUseBase10Units", read at every call, picks the
    // family.
    int32_t bestUnitForValue(uint64_t bytes) const override;
    // The same choice for a given family.
    static int32_t bestUnitForValueInFamily(uint64_t bytes, bool base10);

    uint32_t blockSize() const { return blockSize_; }
    void setBlockSize(uint32_t blockSize) { blockSize_ = blockSize; }

  private:
    uint32_t blockSize_ = 512;
};
