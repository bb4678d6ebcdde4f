// The class objects of the GPT and PC schemes: their order, names and the
// types they accept. Their maps are made by the schemes themselves.
#include "libpart/PartitionMap.h"
#include "libpart/PartitionTypeMap.h"

namespace {

class GPTClass : public PartitionMapClass {
  public:
    GPTClass()
        : PartitionMapClass(QStringLiteral("GPTPartitionMap"), &PartitionMap::classObject()) {}
    uint32_t order() const override { return 500; }
    QString userVisibleName() const override { return PartLocalized(QStringLiteral("GUID")); }
    bool isSupportedPartitionType(const QString &type) const override {
        // Any text that reads as a GUID is accepted, not only the types listed in the table.
        return PartitionTypeMap::sharedPartitionTypeMap().guidFromPartitionType(type).has_value();
    }
};

class PCClass : public PartitionMapClass {
  public:
    PCClass() : PartitionMapClass(QStringLiteral("PCPartitionMap"), &PartitionMap::classObject()) {}
    uint32_t order() const override { return 250; }
    QString userVisibleName() const override { return PartLocalized(QStringLiteral("PC (MBR)")); }
    bool isSupportedPartitionType(const QString &type) const override {
        const uint32_t code =
            PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(type);
        // Seven codes below 256 are refused by value, whatever name led to them. A type that gives
        // no code arrives as 0xFFFFFFFF and fails the last test. So 0x07 passes, while 0x05 and an
        // unreadable type don't.
        switch (code) {
        case 0x05:
        case 0x0F:
        case 0x3B:
        case 0x85:
        case 0x91:
        case 0x9B:
        case 0xC5:
            return false;
        default:
            return code < 256;
        }
    }
};

} // namespace

const PartitionMapClass &GPTPartitionMapClass() {
    // One object for the whole run: its address is the key under which PartitionTypeMap stores the
    // scheme's known types.
    static const GPTClass c;
    return c;
}

const PartitionMapClass &PCPartitionMapClass() {
    static const PCClass c;
    return c;
}
