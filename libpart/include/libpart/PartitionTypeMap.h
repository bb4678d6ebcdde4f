// The process-wide table of partition type names: their PC type codes and
// GPT type GUIDs, display names, menu tags, the names each map scheme knows,
// and the support class that serves each type.
//
// It is loaded from the resource "partitionTypeInfo.plist", a dictionary of
// dictionaries:
//   displayNames   type name -> display name (localised through "PartitionType")
//   pcTypes        PC type code in hexadecimal -> type name
//   gptTypes       GUID string -> type name
//   appleTypes     type names (keys only)
//   pcCHSTypes     PC type codes in hexadecimal addressed by CHS (keys only)
#pragma once

#include "InterfaceKit/JTUUID.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <array>
#include <cstdint>
#include <optional>

class PartitionMapClass;
class SupportClass;

class PartitionTypeMap {
  public:
    // The one table, made on first use from the main bundle's resource.
    static PartitionTypeMap &sharedPartitionTypeMap();
    // The one table without making the detector (the detector's maker).
    static PartitionTypeMap &sharedTableWithoutDetector();

    // A table read from the property list at the path (an empty or missing
    // path leaves the default tables).
    explicit PartitionTypeMap(const QString &plistPath);
    PartitionTypeMap(const PartitionTypeMap &) = delete;
    PartitionTypeMap &operator=(const PartitionTypeMap &) = delete;

    void registerPartitionTypeDisplayName(const QString &type, const QString &displayName);
    void registerPartitionTypeSupportClass(const QString &type, const SupportClass *supportClass);

    QString genericDisplayNameForPartitionType(const QString &type) const;
    const SupportClass *
    supportClassForPartitionTypeWithScheme(const QString &type,
                                           const PartitionMapClass *scheme) const;
    QStringList knownPartitionTypes() const;
    QStringList knownDisplayTypes() const;
    QVariantList knownDisplayTypesWithExtraInfo() const;
    // -1 when the scheme does not know the type or it has no tag.
    int64_t tagForPartitionTypeWithScheme(const QString &type,
                                          const PartitionMapClass *scheme) const;
    QString partitionTypeForTag(uint32_t tag) const;

    // Null for a code of 256 or more.
    QString partitionTypeFromPCTypeCode(uint32_t code) const;
    QString partitionTypeFromGUID(const JTUUID &guid) const;
    std::optional<JTUUID> guidFromPartitionType(const QString &type) const;
    // 0xFFFFFFFF when the name has no code.
    uint32_t pcTypeCodeFromPartitionType(const QString &type) const;
    bool pcTypeCodeIsCHS(uint32_t code) const;
    bool partitionTypeUsesCHS(const QString &type) const;
    bool isAppleType(const QString &type) const { return applePartitionTypes_.contains(type); }
    bool isKnownTypeForScheme(const QString &type, const PartitionMapClass *scheme) const;
    const QHash<const PartitionMapClass *, QSet<QString>> &schemeTypes() const {
        return schemeTypes_;
    }

  private:
    // A type's entry: its display name, or the support class registered for it.
    struct Entry {
        QString displayName;
        const SupportClass *supportClass = nullptr;
    };
    void load(const QString &plistPath);
    void giveTag(const QString &type);

    QMap<QString, Entry> partitionTypes_;
    std::array<QString, 256> pcPartitionTypes_;
    QHash<JTUUID, QString> guidPartitionTypes_;
    QHash<QString, QString> displayNames_;
    QSet<QString> applePartitionTypes_;
    QSet<uint32_t> pcCHSPartitionTypes_;
    QHash<QString, uint32_t> inversePCPartitionTypeMap_;
    QHash<QString, JTUUID> inverseGUIDPartitionTypeMap_;
    QHash<uint32_t, QString> tagMap_;
    QHash<QString, uint32_t> inverseTagMap_;
    uint32_t nextTag_ = 1;
    QHash<const PartitionMapClass *, QSet<QString>> schemeTypes_;
};

// The scheme class objects the table knows the types of (the schemes
// themselves fill in their maps).
const PartitionMapClass &GPTPartitionMapClass();
const PartitionMapClass &PCPartitionMapClass();
