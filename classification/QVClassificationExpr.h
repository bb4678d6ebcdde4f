// Expressions of the rule language: the tree that "files where" builds, with
// patterns, dates and four-character codes made ready when the rules are read.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>

struct re_pattern_buffer;

// Property codes: value type << 16 | number. Bit 31 on a sort key means
// descending.
namespace QVClassificationProperty {
enum : uint32_t {
    name = 0x10001,
    id = 0x20002,
    size = 0x30003,
    creator = 0x20004,
    type = 0x20005,
    contentModificationDate = 0x40006,
    attributeModificationDate = 0x40007,
    accessDate = 0x40008,
    creationDate = 0x40009,
    backupDate = 0x4000a,
    owner = 0x2000b,
    group = 0x2000c,
    mode = 0x2000d,
    adminFlags = 0x2000e,
    ownerFlags = 0x2000f,
    resourceForkSize = 0x30010,
    dataForkSize = 0x30011,
    containingFolder = 0x10012,
    parentFolderID = 0x20013,
    fullPath = 0x10014,
    fragmented = 0x50015,
};
enum ValueType : uint32_t {
    stringValue = 1,
    u32Value = 2,
    u64Value = 3,
    dateValue = 4,
    boolValue = 5
};
constexpr uint32_t valueType(uint32_t code) {
    return (code >> 16) & 0x7FFF;
}
constexpr uint32_t descending = 0x80000000u;
} // namespace QVClassificationProperty

class QVClassificationExpr {
  public:
    enum Type : int {
        notExpr = 0,
        andExpr = 1,
        orExpr = 2,
        equal = 16,
        notEqual = 17,
        greater = 18,
        less = 19,
        greaterOrEqual = 20,
        lessOrEqual = 21,
        matches = 22,
        notMatches = 23,
        within = 24,
        notWithin = 25,
        fragmented = 26,
        notFragmented = 27,
        invalid = 28,
    };

    static std::unique_ptr<QVClassificationExpr>
    unaryNotWithArg(std::unique_ptr<QVClassificationExpr> arg);
    static std::unique_ptr<QVClassificationExpr>
    binaryExprOfTypeWithArg1AndArg2(int type, std::unique_ptr<QVClassificationExpr> arg1,
                                    std::unique_ptr<QVClassificationExpr> arg2);
    // Makes a comparison and readies its value: a pattern compiled for "~="
    // and "~!=" on strings, a date read from a string or from seconds since
    // 1970, a four-character code, a name beginning with "/" turned into the
    // full path. A value that cannot be readied makes the expression invalid.
    // VALUE is a qint64 or a QString.
    static std::unique_ptr<QVClassificationExpr>
    propertyExprOfTypeWithPropertyAndValue(int type, uint32_t property, const QVariant &value);

    ~QVClassificationExpr();
    QVClassificationExpr(const QVClassificationExpr &) = delete;
    QVClassificationExpr &operator=(const QVClassificationExpr &) = delete;

    int type() const { return type_; }
    const QVClassificationExpr *arg1() const { return arg1_.get(); }
    const QVClassificationExpr *arg2() const { return arg2_.get(); }
    uint32_t property() const { return property_; }
    // A qint64, a QString, a QDateTime (UTC) or null.
    const QVariant &value() const { return value_; }
    // The compiled pattern of "~=" and "~!=" on strings, else null.
    re_pattern_buffer *regexp() const { return regexp_; }

    QString description() const;

  private:
    QVClassificationExpr() = default;

    int type_ = invalid;
    std::unique_ptr<QVClassificationExpr> arg1_;
    std::unique_ptr<QVClassificationExpr> arg2_;
    uint32_t property_ = 0;
    QVariant value_;
    re_pattern_buffer *regexp_ = nullptr;
};

// Reads "yyyy-MM-dd HH:mm:ss Z" (Z an offset such as +0100, or GMT or UTC);
// an invalid QDateTime when the text is not such a date.
QDateTime QVClassificationDateFromString(const QString &text);
