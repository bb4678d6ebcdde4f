// "Full Defrag": the run most users choose. The metadata engine gathers the
// volume's own files in the zone, the optimise engine lays every other file
// out behind it, and the metadata engine runs again with the B-tree steps
// allowed. Both are private instances of this engine, made with it.
#pragma once

#include "engine/engines/QVDefragEngine.h"

class QVAdvancedDefragEngine;
class QVMetadataDefragEngine;

class QVFullDefragEngine : public QVDefragEngine {
  public:
    explicit QVFullDefragEngine(QVDiskController *controller);

    QString identifier() const override { return QStringLiteral("Full Defrag"); }
    QString name() const override { return QStringLiteral("Full Defrag"); }
    // Either sub-engine's wish.
    bool wantsCatalogInfo() const override;
    bool run() override;

    // Given to both sub-engines; read back as the optimise engine's with the
    // metadata engine's laid over them.
    QVariantMap scriptingParameters() const override;
    void setScriptingParameters(const QVariantMap &parameters) override;
    bool takesScriptingParameters() const override { return true; }

    const std::shared_ptr<QVAdvancedDefragEngine> &advancedEngine() const { return advanced_; }
    const std::shared_ptr<QVMetadataDefragEngine> &metadataEngine() const { return metadata_; }

  private:
    std::shared_ptr<QVAdvancedDefragEngine> advanced_;
    std::shared_ptr<QVMetadataDefragEngine> metadata_;
};
