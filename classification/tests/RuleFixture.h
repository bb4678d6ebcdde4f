// Loads rule text as a class set: the built-in rules and the chosen file are
// written to a temporary app folder, and the log is recorded.
#pragma once

#include "JTApp/JTBundle.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "classification/QVClassificationEngine.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

class RuleFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        savedBundle_ = JTBundle::mainBundle().bundlePath();
        QDir().mkpath(resources());
        JTBundle::mainBundle().setBundlePath(root());
        writeFile(resources() + "/builtin.classes", "");
    }
    void TearDown() override { JTBundle::mainBundle().setBundlePath(savedBundle_); }

    QString root() const { return QString::fromStdString(folder_.path); }
    QString resources() const { return root() + "/share/korvane"; }
    QString chosenPath() const { return root() + "/chosen.classes"; }
    QString builtinPath() const { return resources() + "/builtin.classes"; }

    static void writeFile(const QString &path, const QByteArray &text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(text), text.size());
    }
    void setBuiltin(const QByteArray &text) { writeFile(builtinPath(), text); }

    // Loads TEXT as the chosen class set; the log lines land in log_.
    std::shared_ptr<QVClassificationEngine> load(const QByteArray &text) {
        writeFile(chosenPath(), text);
        return loadFile(chosenPath());
    }
    std::shared_ptr<QVClassificationEngine> loadFile(const QString &path) {
        LogRecorder recorder;
        auto engine = QVClassificationEngine::classificationEngineFromFile(path);
        log_ = recorder.recorded();
        return engine;
    }
    // The log line of a mistake at LINE of the chosen file.
    QString at(unsigned long line, const QString &message) const {
        return QStringLiteral("%1:%2:%3").arg(chosenPath(), QString::number(line), message);
    }

    TempFolder folder_{"classification"};
    QString savedBundle_;
    QStringList log_;
};
