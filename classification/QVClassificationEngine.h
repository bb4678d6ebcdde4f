// One loaded class set: the built-in rules and the chosen rule file read as
// one stream into numbered classes in priority order.
#pragma once

#include "classification/QVClassificationClass.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class RuleScanner;

class QVClassificationEngine {
  public:
    // Reads the bundle's "builtin" rules and then the rule file at PATH;
    // null when the built-in rules are missing, PATH cannot be read or the
    // rules cannot be parsed. Each mistake is logged as "file:line:text".
    static std::shared_ptr<QVClassificationEngine>
    classificationEngineFromFile(const QString &path);
    // The engine being loaded (null outside a load); the parser's actions
    // reach it here.
    static QVClassificationEngine *currentEngine();

    ~QVClassificationEngine();
    QVClassificationEngine(const QVClassificationEngine &) = delete;
    QVClassificationEngine &operator=(const QVClassificationEngine &) = delete;

    QVClassificationClass *classWithName(const QString &name) const;
    // Enters the class under its name, numbers it and appends it.
    QVClassificationClass *addClass(std::unique_ptr<QVClassificationClass> cls);
    // The class of a class number as the extent map stores it: null for 0
    // and for numbers beyond the class count.
    QVClassificationClass *classFromID(uint32_t number) const;
    QList<QVClassificationClass *> classes() const;
    const QStringList &classSortOrder() const { return classSortOrder_; }
    void setClassSortOrder(const QStringList &order) { classSortOrder_ = order; }
    // Numbers the classes in their order and gives the classes of the order
    // block their places.
    void updateClassSortOrder();
    const QString &filename() const { return filename_; }
    // Whether the built-in rules are still being read.
    bool readingBuiltins() const { return readingBuiltins_; }

    // The scanner's question at the end of each file: false when the input
    // goes on (the built-in rules are done and the chosen file is opened).
    bool doneParsing();
    void parseError(const char *message);
    void parseErrorWithArgs(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // The first class whose only matcher is "files where file is fragmented";
    // null when there is none.
    QVClassificationClass *fragmentedClass() const;

    // Readers of the compiled classifiers count themselves here.
    std::atomic<int32_t> useCount{0};

  private:
    explicit QVClassificationEngine(const QString &filename);
    bool load();

    QHash<QString, QVClassificationClass *> classMap_;
    std::vector<std::unique_ptr<QVClassificationClass>> classes_;
    QStringList classSortOrder_;
    uint16_t nextClassID_ = 1;
    QString filename_;
    bool readingBuiltins_ = false;
    bool chosenFileFailed_ = false;
    bool tooManyClasses_ = false;
    mutable std::atomic<bool> fragmentedKnown_{false};
    mutable std::atomic<QVClassificationClass *> fragmentedClass_{nullptr};
    RuleScanner *scanner_ = nullptr;
};
