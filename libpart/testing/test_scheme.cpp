/*
 * Stands in for a real map scheme and a real file system, so that tests can steer detection. The
 * scheme's maps answer with the code stored in their class and count each request there. The file
 * system looks for a marker in the first sector and counts volumes opened and closed, which lets a
 * test check that they balance.
 */
#include "libpart/testing/test_scheme.h"

#include "libpart/SupportClass.h"

#include <QStringList>

namespace part_testing {

PartitionMapPtr TestSchemeClass::allocMap() const {
    return std::make_shared<TestSchemeMap>(*this);
}

int TestSchemeMap::readPartitionMapWithDiskCache(DiskCache *) {
    // The cast holds because allocMap() builds these maps with a TestSchemeClass.
    const auto &c = static_cast<const TestSchemeClass &>(mapClass());
    c.reads++;
    return c.readResult;
}

namespace {

class TestSupport : public SupportClass {
  public:
    TestSupport() : SupportClass(QStringLiteral("TestFSSupportClass"), nullptr) {}
};

class TestVolume : public JTFileSystem {
  public:
    TestVolume(const TestFileSystemClass &c, QString type, QString name)
        : class_(c), type_(std::move(type)), name_(std::move(name)) {}
    ~TestVolume() override { closeFileSystem(); }
    void closeFileSystem() override {
        // The flag lets a volume be closed by hand and then destroyed, yet counted once.
        if (open_) class_.closed++;
        open_ = false;
    }
    QString partitionType() const override { return type_; }
    QString volumeName() const override { return name_; }
    const SupportClass *supportClass() const override {
        static const TestSupport support;
        return &support;
    }

  private:
    const TestFileSystemClass &class_;
    QString type_, name_;
    bool open_ = true;
};

} // namespace

TestFileSystemClass::TestFileSystemClass()
    : JTFileSystemClass(QStringLiteral("TestFileSystem"), nullptr) {}

std::unique_ptr<JTFileSystem> TestFileSystemClass::fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                                  uint32_t) const {
    char sector[512] = {};
    if (!cache.readFromIntoBufferLength(0, sector, sizeof sector)) return nullptr;
    const QStringList words = QString::fromLatin1(sector).split(QLatin1Char(' '));
    // A zeroed sector splits into one empty word and is refused here, before the opened count goes
    // up.
    if (words.size() < 3 || words[0] != QStringLiteral("TESTFS")) return nullptr;
    opened++;
    return std::make_unique<TestVolume>(*this, words[1], words[2]);
}

const TestFileSystemClass &testFileSystem() {
    static const TestFileSystemClass c;
    return c;
}

} // namespace part_testing
