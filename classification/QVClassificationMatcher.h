// What a class's "match" lines name: one of the volume's special files, every
// file, or the files for which an expression holds. The base is abstract;
// only its kinds are made.
#pragma once

#include "classification/QVClassificationExpr.h"

#include <memory>

class QVClassificationMatcher {
  public:
    virtual ~QVClassificationMatcher() = default;
    QVClassificationMatcher(const QVClassificationMatcher &) = delete;
    QVClassificationMatcher &operator=(const QVClassificationMatcher &) = delete;

  protected:
    QVClassificationMatcher() = default;
};

// The volume's own files and headers, each found by what it is.
class QVClassificationSystemFileMatcher : public QVClassificationMatcher {
  public:
    enum Kind {
        volumeHeader,
        alternateVolumeHeader,
        journal,
        journalInfoBlock,
        catalogFile,
        attributesFile,
        startupFile,
        extentsFile,
        allocationFile,
        badBlockFile,
    };
    explicit QVClassificationSystemFileMatcher(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

class QVClassificationAllFilesMatcher : public QVClassificationMatcher {};

class QVClassificationExpressionMatcher : public QVClassificationMatcher {
  public:
    explicit QVClassificationExpressionMatcher(std::unique_ptr<QVClassificationExpr> expression)
        : expression_(std::move(expression)) {}
    const QVClassificationExpr *expression() const { return expression_.get(); }

  private:
    std::unique_ptr<QVClassificationExpr> expression_;
};
