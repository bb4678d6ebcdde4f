// Fuzzes the rule language: the input is the chosen class set, read after a
// fixed set of built-in rules. Included files must lie in the fuzzer's own
// folder, which holds a few rule files to include.
// Run: classification_rules_fuzzer -max_total_time=600 -rss_limit_mb=2048 CORPUS
//        classification/fuzz/seeds share/korvane
#include "JTApp/JTBundle.h"
#include "classification/QVClassificationEngine.h"
#include "rule_scanner.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

QString folder;

void writeFile(const QString &path, const QByteArray &text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qInstallMessageHandler(silence);
    std::string name = "/tmp/classification-fuzz-XXXXXX";
    if (!mkdtemp(name.data())) abort();
    folder = QString::fromStdString(name);
    QDir().mkpath(folder + "/share/korvane");
    writeFile(folder + "/share/korvane/builtin.classes",
              "class \"Volume header\" {\nmatch volume header\nlocked\n}\n"
              "display class \"Fragmented files\" {\nmatch files where file is fragmented\n}\n");
    writeFile(folder + "/share/korvane/resource.classes", "class \"resource\" {\npriority 3\n}\n");
    writeFile(folder + "/a", "class \"a\" {\nmatch all files\n}\ninclude \"b\"\n");
    writeFile(folder + "/b", "include \"a\"\ninclude \"b\"\norder {\n\"a\"\n}\n");
    JTBundle::mainBundle().setBundlePath(folder);
    RuleScanner::confineIncludesTo(folder);
    // Names as written resolve here too.
    if (chdir(folder.toLocal8Bit().constData()) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString chosen = folder + "/chosen.classes";
    writeFile(chosen, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    auto engine = QVClassificationEngine::classificationEngineFromFile(chosen);
    if (engine) {
        // Walk what was made.
        size_t total = 0;
        for (QVClassificationClass *cls : engine->classes()) {
            total += size_t(cls->name().size()) + cls->matchers().size();
            for (const auto &m : cls->matchers())
                if (const auto *e =
                        dynamic_cast<const QVClassificationExpressionMatcher *>(m.get()))
                    total += size_t(e->expression()->description().size());
        }
        total += engine->fragmentedClass() != nullptr;
        total += engine->classFromID(uint32_t(size)) != nullptr;
        if (total == SIZE_MAX) abort();
    }
    return 0;
}
