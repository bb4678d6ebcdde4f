// Matches the machine's model name against a feed's exclusion patterns.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class JTMachineModelChecker {
  public:
    static JTMachineModelChecker modelChecker() { return JTMachineModelChecker(); }
    // The DMI product name (at most 63 bytes), read once; empty when unknown.
    const QString &machine();

    // Patterns are POSIX extended regular expressions (JTModelPattern)
    // searched for in the model, in order; the first that matches decides:
    // YES, or NO for one written with a leading "!". No match answers the
    // default; a pattern that does not compile or is refused is logged and
    // skipped.
    static bool isMachineInModelsDefaultingTo(const QString &model, const QStringList &models,
                                              bool defaultValue);
    bool isMachineInModelsDefaultingTo(const QStringList &models, bool defaultValue) {
        return isMachineInModelsDefaultingTo(machine(), models, defaultValue);
    }
    static bool isThisMachineInModelsDefaultingTo(const QStringList &models, bool defaultValue) {
        return modelChecker().isMachineInModelsDefaultingTo(models, defaultValue);
    }

    // Where the model name is read from.
    static QString modelPath();

  private:
    std::optional<QString> machine_;
};
