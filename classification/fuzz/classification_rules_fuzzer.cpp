// Fuzzes the rule language: the input is the chosen class set, read after a
// fixed set of built-in rules. Included files must lie in the fuzzer's own
// folder, which holds a few rule files to include. Each set that loads is
// compiled for a small builder volume with its folder tree, and the volume's
// files are classified before and after the tree is complete.
// Run: classification_rules_fuzzer -max_total_time=600 -rss_limit_mb=2048 CORPUS
//        classification/fuzz/seeds share/korvane
#include "JTApp/JTBundle.h"
#include "classification/QVClassificationEngine.h"
#include "classification/QVClassifier.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_volume.h"
#include "rule_scanner.h"
#include "volume/JTFolderTree.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <fcntl.h>
#include <sys/stat.h>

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
// Kept until the process ends, never destroyed: the cache layer's own
// statics may already be gone when globals are.
std::shared_ptr<QVHFSVolumeHolder> &holder = *new std::shared_ptr<QVHFSVolumeHolder>;
std::vector<QVCatalogObjectRef> &files = *new std::vector<QVCatalogObjectRef>;

// /Docs/a.txt, /Docs/Inner/deep.bin (fragmented), /Other/b.txt, /top.txt.
void makeVolume() {
    hfs_test::ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t docs = b.add_folder(hfs_test::ImageBuilder::kRoot, "Docs");
    const uint32_t inner = b.add_folder(docs, "Inner");
    const uint32_t other = b.add_folder(hfs_test::ImageBuilder::kRoot, "Other");
    b.add_file(docs, "a.txt", "hello");
    b.add_file(inner, "deep.bin", std::string(3 * 4096, 'd'), {1, 1, 1});
    b.add_file(other, "b.txt", std::string(10000, 'b'));
    b.add_file(hfs_test::ImageBuilder::kRoot, "top.txt", "top");
    const std::string path = folder.toStdString() + "/volume.img";
    std::string error;
    if (!b.write(path, &error)) abort();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) abort();
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    if (!fd) abort();
    HFSVolume *volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
    cache_release(fd);
    if (!volume) abort();
    holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(volume);
    auto catalog = holder->catalog();
    for (const char *p : {"/Docs/a.txt", "/Docs/Inner/deep.bin", "/Other/b.txt", "/top.txt"}) {
        QVCatalogObjectRef object = catalog->catalogObjectForPath(QString::fromLatin1(p));
        if (!object) abort();
        files.push_back(object);
    }
    for (uint32_t cnid = 3; cnid <= 8; ++cnid) files.push_back(catalog->catalogObjectForCNID(cnid));
}

// Compiles both kinds of class with a fresh tree, classifies every file while
// the tree is being built and after it is complete.
size_t compileAndClassify(QVClassificationEngine *engine) {
    size_t total = 0;
    auto tree = JTFolderTree::folderTreeWithVolume(holder);
    if (!tree) abort();
    QVClassifierContext context;
    context.engine = engine;
    context.volumeHolder = holder;
    context.folderTree = tree;
    auto main = QVClassifier::classifierWithEngine(engine);
    auto display = QVClassifier::classifierWithEngine(engine);
    if (!main || !display) abort();
    if (!main->compileWithContext(context, false) || !display->compileWithContext(context, true))
        return 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (const QVCatalogObjectRef &file : files)
            for (const QVClassifier *c : {main.get(), display.get()})
                if (QVClassificationClass *cls = c->classify(*file)) total += cls->classID();
        tree->setComplete();
    }
    return total;
}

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
    makeVolume();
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
        total += compileAndClassify(engine.get());
        if (total == SIZE_MAX) abort();
    }
    return 0;
}
