// The descriptions the "File Info" panel shows: one file's, the empty one
// and the merge of several, as dictionaries with the panel's keys. Pure
// functions of the catalog objects, the classifier and the volume holder.
#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <vector>

class QVCatalogObject;
class QVClassificationEngine;
class QVVolumeHolder;

namespace QVFileInfo {

// The value of a key whose merged descriptions differ.
inline const QString kMultipleSelection = QStringLiteral("kMultipleSelection");

// Nine characters: owner, group, others, each read, write, execute; the
// set-id and sticky bits show in the execute places.
QString permissionString(uint16_t mode);
// "%04o (%@)" of the permission bits and their string.
QString modeText(uint16_t mode);

QVariantMap emptyFileInfo();
// The classifier may be null (no class then).
QVariantMap fileInfoFromFile(QVCatalogObject &file, QVClassificationEngine *classifier,
                             const QVVolumeHolder *holder);
// The merged description; the empty one for no files.
QVariantMap fileInfoFromFiles(const std::vector<std::shared_ptr<QVCatalogObject>> &files,
                              QVClassificationEngine *classifier, const QVVolumeHolder *holder);

} // namespace QVFileInfo
