// Random unit tables (zero factors, duplicate tags, automatic entries that
// map nowhere), random formatter settings and random text through the
// formatter: no crash, no hang, and only the parser's own outcomes.
#include "InterfaceKit/JTUnitFormatter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Past the end of the input byte() gives 0, so a short input still fills a complete table and
// settings. rest() hands over the remaining bytes as text and moves to the end.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint64_t u64() {
        // The first byte read ends up highest: 1, 2 and then the end of the input give
        // 0x0102000000000000.
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | byte();
        return v;
    }
    QString rest() {
        const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data_ + at_),
                                               static_cast<qsizetype>(size_ - at_));
        at_ = size_;
        return text;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// The lowest bit of the value picks the family, so neighbouring values take different ones. The
// unit returned need not be a tag in the random table.
class Chooser : public JTUnitTextFieldUnitChooser {
  public:
    int32_t bestUnitForValue(uint64_t bytes) const override {
        return JTUnitChooser::bestUnitForValueInFamily(bytes, bytes & 1);
    }
};

const char *names[] = {"Auto", "byte", "bytes", "KB", "MB10", "k", "", "x y"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Chooser chooser;
    Reader in(data, size);
    JTUnitInformation table;
    const int entries = in.byte() % 12;
    for (int k = 0; k < entries; ++k) {
        const uint8_t kind = in.byte();
        if (kind % 5 == 0) {
            table << JTUnitInfo::separator();
            continue;
        }
        JTUnitInfo info;
        // One byte drives the names. For 0x31 (49, no multiple of 5) the name is entry 1, "byte",
        // the plural entry 24 % 8 = 0, "Auto", and the singular entry 12 % 8 = 4, "MB10".
        info.name = QString::fromLatin1(names[kind % 8]);
        if (kind & 0x10) info.pluralName = QString::fromLatin1(names[(kind >> 1) % 8]);
        if (kind & 0x20) info.singularName = QString::fromLatin1(names[(kind >> 2) % 8]);
        // Tags share the small range 0 to 11 with the unit set below, so that unit may match one
        // entry, several or none.
        info.tag = in.byte() % 12;
        const uint8_t factor = in.byte();
        // Below 32 the factor is zero, from 32 to 63 an arbitrary number, and from 64 a power of
        // two: 74 gives 1 << 10 = 1024. The modulo keeps the shift below 64, beyond which it would
        // be undefined.
        info.scaleFactor = factor < 32 ? 0 : factor < 64 ? in.u64() : uint64_t(1) << (factor % 64);
        if (kind & 0x40) info.chooser = &chooser;
        info.subscriptSuffixLen = in.byte() % 4;
        table << info;
    }
    JTUnitFormatter formatter;
    formatter.setUnitInformation(table);
    formatter.setDecimalPlaces(in.byte() % 12);
    // The shift spreads the multiple over large and small magnitudes and can bring it down to
    // zero.
    formatter.setRoundingMultiple(in.byte() & 1 ? in.u64() >> (in.byte() % 64) : 1);
    formatter.setDividesByRoundingMultiple(in.byte() & 1);
    formatter.setUnit(in.byte() % 12);
    const uint64_t value = in.u64() >> (in.byte() % 64);

    const QVariant shown = JTNumberWithUnit::numberUnit(value, formatter.unit());
    formatter.stringForObjectValue(shown);
    formatter.attributedStringForObjectValueWithDefaultAttributes(shown, {});
    const QString editing = formatter.editingStringForObjectValue(shown);
    QVariant back;
    // The editing string must parse back to an equal number and unit, whatever the table and
    // settings.
    if (!formatter.getObjectValueForStringErrorDescription(&back, editing)) std::abort();
    if (!(back == shown)) std::abort();

    QVariant parsed;
    QString error;
    const QString text = in.rest();
    if (formatter.getObjectValueForStringErrorDescription(&parsed, text, &error)) {
        if (parsed.metaType() != QMetaType::fromType<JTNumberWithUnit>()) std::abort();
        formatter.stringForObjectValue(parsed);
    } else if (error != u"Bad unit" && error != u"Unexpected extra characters are unit" &&
               error != u"Number too large") {
        std::abort();
    }
    return 0;
}
