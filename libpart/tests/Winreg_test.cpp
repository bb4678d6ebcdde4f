// The registry hive reader on hives made by our minimal writer and filled by
// hivexregedit, judged by hivexget; damaged hives give null without reading
// outside the image.
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libfsutils/fsu_log.h"
#include "libpart/testing/hive_writer.h"
#include "libpart/winreg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace part_testing;

namespace {

// Exercises the winreg reader against real hive images, from opening and path lookup to value
// access, writing back and behaviour on corrupted fields. A parameterised fixture builds a store
// on disk, merges registry text into it, loads the result into memory and opens a reader over
// those bytes, so the tests run once per kind of subkey list. Pointers returned by the reader
// point into that memory; tests rely on this to turn them into offsets, to edit data in place and
// to inspect raw cells. The last test needs no merged store and checks refusal and logging at
// open.
const char *kObject = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// A boot store: "Objects" with two objects, one holding a path element; the
// keys are listed through "lf" lists when our writer makes them and through
// hivex's own lists when hivexregedit adds them.
QString bcdText() {
    // hivexregedit adds a key only below one that exists.
    return QStringLiteral("[\\Objects]\n\n"
                          "[\\Objects\\%1]\n\n"
                          "[\\Objects\\%1\\Elements]\n\n"
                          "[\\Objects\\%1\\Elements\\22000002]\n"
                          "\"Element\"=hex(1):5c,00,57,00,69,00,6e,00,00,00\n\n"
                          "[\\Objects\\%1\\Elements\\16000048]\n"
                          "@=\"default\"\n"
                          "\"Element\"=dword:00000001\n\n"
                          "[\\Objects\\{other}]\n\n"
                          "[\\Objects\\{other}\\Description]\n"
                          "\"Type\"=dword:10200003\n\n")
        .arg(QString::fromLatin1(kObject));
}

// The parameter chooses who makes the upper keys: true lets our writer make them, false leaves
// every key to the merge. The element keys and Description come from the merge in both runs.
class WinregTest : public ::testing::TestWithParam<bool> {
  protected:
    // The order matters: the merge works on the file, so the image is read only afterwards, and
    // the reader is opened last because it works on the image's own buffer. A failed assertion
    // leaves hive_ null, which TearDown allows for.
    void SetUp() override {
        std::vector<std::string> keys;
        if (GetParam()) keys = {"Objects/" + std::string(kObject) + "/Elements", "Objects/{other}"};
        const std::vector<uint8_t> hive = minimalHive("NewStoreRoot", keys);
        ASSERT_TRUE(writeFile(
            path, QByteArray(reinterpret_cast<const char *>(hive.data()), qsizetype(hive.size()))));
        const ProcessResult merged = mergeRegistry(path, bcdText());
        ASSERT_EQ(merged.exitCode, 0) << merged.err.toStdString();
        const QByteArray bytes = readFile(path);
        image.assign(bytes.begin(), bytes.end());
        hive_ = winreg_open(image.data(), image.size());
        ASSERT_NE(hive_, nullptr);
    }
    void TearDown() override {
        if (hive_) winreg_close(hive_);
    }
    // The signature of the key's subkey list.
    std::string listKind(const uint8_t *key) {
        // The field at 0x1C counts from the end of the 4096-byte header, and the 4 added after it
        // skips the cell's size, so offset 0x20 puts the signature at byte 4132. Nothing is
        // range-checked here, so pass only keys that have subkeys.
        uint32_t offset;
        std::memcpy(&offset, key + 0x1C, 4);
        return std::string(reinterpret_cast<const char *>(image.data() + 4096 + offset + 4), 2);
    }

    // Must stay ahead of path, whose initialiser uses folder.path; members are initialised in
    // declaration order.
    TempFolder folder{"winreg"};
    QString path = QString::fromStdString(folder.path + "/BCD");
    // Backs hive_ and all pointers obtained from it, so it must not be resized or reassigned while
    // the reader is open.
    std::vector<uint8_t> image;
    winreg_hive *hive_ = nullptr;
};

TEST_P(WinregTest, KeysByPathInOneStepAndInTwo) {
    uint8_t *objects = winreg_find_key(hive_, nullptr, "Objects");
    ASSERT_NE(objects, nullptr);
    EXPECT_EQ(listKind(winreg_root_key(hive_)), GetParam() ? "lf" : "lh");
    EXPECT_EQ(listKind(objects), GetParam() ? "lf" : "lh");
    ASSERT_EQ(winreg_subkey_count(objects), 2u);
    char name[64];
    uint8_t *object = nullptr;
    // Searches by name because the order of the subkeys is not assumed.
    for (uint32_t i = 0; i < winreg_subkey_count(objects); i++) {
        uint8_t *k = winreg_subkey_at(hive_, objects, i);
        ASSERT_NE(k, nullptr);
        ASSERT_NE(winreg_key_name(k, name, sizeof name), nullptr);
        if (std::strcmp(name, kObject) == 0) object = k;
    }
    ASSERT_NE(object, nullptr);
    uint8_t *element = winreg_find_key(hive_, object, "Elements/22000002");
    ASSERT_NE(element, nullptr);
    const std::string whole = std::string("Objects/") + kObject + "/Elements/22000002";
    // Equal pointers, not just equal names: both routes must end at the same cell in the image.
    EXPECT_EQ(winreg_find_key(hive_, nullptr, whole.c_str()), element);
    EXPECT_STREQ(winreg_key_name(element, name, sizeof name), "22000002");
    EXPECT_EQ(winreg_key_name(element, name, 8), nullptr); // no room for the NUL

    uint32_t size = 0;
    const uint8_t *data = winreg_find_value(hive_, element, "Element", &size);
    ASSERT_NE(data, nullptr);
    // Four UTF-16 units for \Win and a terminating one, 5 * 2 = 10 bytes.
    ASSERT_EQ(size, 10u);
    EXPECT_EQ(std::memcmp(data, "\\\0W\0i\0n\0\0\0", 10), 0);

    // Names compare exactly although "lh" hashes ignore case.
    EXPECT_EQ(winreg_find_key(hive_, nullptr, "objects"), nullptr);
    // A path that goes on below a key without subkeys gives null, not the last key found.
    EXPECT_EQ(winreg_find_key(hive_, object, "Elements/22000002/x"), nullptr);
    EXPECT_EQ(winreg_find_value(hive_, element, "element", nullptr), nullptr);
}

TEST_P(WinregTest, InlineAndDefaultValuesAndWalk) {
    const std::string path16 = std::string("Objects/") + kObject + "/Elements/16000048";
    uint8_t *key = winreg_find_key(hive_, nullptr, path16.c_str());
    ASSERT_NE(key, nullptr);
    uint32_t size = 0;
    uint8_t *dword = winreg_find_value(hive_, key, "Element", &size);
    ASSERT_NE(dword, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(dword[0], 1);
    // Stored inline: the pointer lies in the "vk" cell, at its data offset field.
    EXPECT_EQ(std::memcmp(dword - 8, "vk", 2), 0);

    // A null name asks for the key's default value. Its text is stored as UTF-16LE, hence the zero
    // after each letter.
    const uint8_t *byDefault = winreg_find_value(hive_, key, nullptr, &size);
    ASSERT_NE(byDefault, nullptr);
    EXPECT_EQ(std::memcmp(byDefault, "d\0e\0f\0", 6), 0);

    ASSERT_EQ(winreg_value_count(key), 2u);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < winreg_value_count(key); i++) {
        char name[16];
        uint32_t type = 0;
        ASSERT_NE(winreg_value_at(hive_, key, i, name, sizeof name, &type, &size), nullptr);
        names.push_back(name + std::string(":") + std::to_string(type));
    }
    // The stored order of values is not assumed. The default value has an empty name, so it
    // becomes ":1" and sorts before "Element:4", as ':' precedes 'E'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{":1", "Element:4"}));
    // With room for one byte only the default value's empty name fits.
    char tiny[2];
    // Counts refusals instead of naming an index, since either value may come first; "Element"
    // would need 8 bytes.
    int refused = 0;
    for (uint32_t i = 0; i < 2; i++)
        refused += winreg_value_at(hive_, key, i, tiny, sizeof tiny, nullptr, nullptr) == nullptr;
    EXPECT_EQ(refused, 1);
}

// Data changed through the returned pointer reads the same in hivexget.
TEST_P(WinregTest, ChangedDataReadsBackInHivex) {
    const std::string element = std::string("Objects/") + kObject + "/Elements/22000002";
    uint8_t *key = winreg_find_key(hive_, nullptr, element.c_str());
    uint32_t size = 0;
    uint8_t *data = winreg_find_value(hive_, key, "Element", &size);
    ASSERT_NE(data, nullptr);
    // Byte 2 is the low half of the second UTF-16 unit, so W becomes X and \Win reads as \Xin.
    data[2] = 'X';
    // Writing out the image is enough to save the edit, because data points into it.
    ASSERT_TRUE(writeFile(
        path, QByteArray(reinterpret_cast<const char *>(image.data()), qsizetype(image.size()))));
    const ProcessResult got =
        hivexGet(path, QStringLiteral("\\Objects\\%1\\Elements\\22000002").arg(kObject),
                 QStringLiteral("Element"));
    ASSERT_EQ(got.exitCode, 0) << got.err.toStdString();
    EXPECT_EQ(got.out.trimmed(), QByteArray("\\Xin"));
}

// Copies bytes because the offset may not be aligned for a uint32_t. The caller must keep at + 4
// within the vector.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}
uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// Damaged counts, offsets and name lengths give null, and every copy is
// exactly the image's size so that a read past it is caught by the sanitizer.
TEST_P(WinregTest, DamagedHivesGiveNullAndStayInside) {
    const std::string element = std::string("Objects/") + kObject + "/Elements/16000048";
    const uint8_t *key = winreg_find_key(hive_, nullptr, element.c_str());
    ASSERT_NE(key, nullptr);
    // Positions are kept as offsets, not pointers, because each case damages a copy at another
    // address.
    const size_t keyAt = size_t(key - image.data());
    // The value list has no signature: it is a plain run of 4-byte cell offsets, so entry i lies
    // at valueListAt + 4 * i.
    const size_t valueListAt = 4096 + get32(image, keyAt + 0x28) + 4;
    const size_t rootAt = size_t(winreg_root_key(hive_) - image.data());
    // This list starts with a two-byte signature and a two-byte count, so its first entry is at
    // rootListAt + 4.
    const size_t rootListAt = 4096 + get32(image, rootAt + 0x1C) + 4;
    const size_t end = image.size();
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;
        // The first tells whether "Objects" is found, the second whether both values of the
        // 16000048 key are.
        bool objects, value; // still found
    };
    // With a count that is too large the real entries are still found, while a search for an
    // absent name has to run beyond them and stop inside the image. An offset equal to end lands
    // 4096 bytes past it, as offsets count from after the header.
    const Case cases[] = {
        {"root past the end", [&](auto &b) { put32(b, 0x24, uint32_t(end)); }, false, false},
        {"root not a key", [&](auto &b) { b[rootAt] = 'x'; }, false, false},
        {"root name past the end", [&](auto &b) { b[rootAt + 0x48] = b[rootAt + 0x49] = 0xFF; },
         false, false},
        {"subkey list past the end", [&](auto &b) { put32(b, rootAt + 0x1C, 0xFFFFFFF0u); }, false,
         false},
        {"subkey list of another kind", [&](auto &b) { b[rootListAt + 1] = 'i'; }, false, false},
        {"subkey count too large", [&](auto &b) { b[rootListAt + 2] = b[rootListAt + 3] = 0xFF; },
         true, true},
        {"subkey entry past the end", [&](auto &b) { put32(b, rootListAt + 4, 0x7FFFFFF0u); },
         false, false},
        {"value count too large", [&](auto &b) { put32(b, keyAt + 0x24, 0xFFFFFFFFu); }, true,
         true},
        {"value list past the end", [&](auto &b) { put32(b, keyAt + 0x28, uint32_t(end)); }, true,
         false},
        {"value name past the end",
         [&](auto &b) {
             // Damages both values, as the expectation covers the named and the default one alike.
             for (uint32_t i = 0; i < 2; i++) {
                 const size_t vk = 4096 + get32(b, valueListAt + 4 * i) + 4;
                 b[vk + 2] = b[vk + 3] = 0xFF;
             }
         },
         true, false},
        {"value data past the end",
         [&](auto &b) {
             for (uint32_t i = 0; i < 2; i++) {
                 const size_t vk = 4096 + get32(b, valueListAt + 4 * i) + 4;
                 // The top bit of the size marks inline data, which has room for 4 bytes. The
                 // dword therefore claims 5 inline bytes, and the default string, stored in its
                 // own cell, claims 0x7FFFFFF0.
                 put32(b, vk + 4, get32(b, vk + 4) & 0x80000000u ? 0x80000005u : 0x7FFFFFF0u);
             }
         },
         true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps damage from adding up.
        std::vector<uint8_t> copy = image;
        c.damage(copy);
        winreg_hive *h = winreg_open(copy.data(), copy.size());
        // Opening succeeds even with a damaged root; such damage shows only in the lookups.
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(winreg_find_key(h, nullptr, "Objects") != nullptr, c.objects);
        EXPECT_EQ(winreg_find_key(h, nullptr, "Nothing"), nullptr);
        uint8_t *k = winreg_find_key(h, nullptr, element.c_str());
        if (k) {
            EXPECT_EQ(winreg_find_value(h, k, "Element", nullptr) != nullptr, c.value);
            EXPECT_EQ(winreg_find_value(h, k, nullptr, nullptr) != nullptr, c.value);
            EXPECT_EQ(winreg_find_value(h, k, "Absent", nullptr), nullptr);
            char name[8];
            // The cap keeps the loop short when the count was set to 0xFFFFFFFF. Results are
            // ignored, as the calls only have to stay inside the image.
            for (uint32_t i = 0; i < std::min(winreg_value_count(k), 4096u); i++)
                winreg_value_at(h, k, i, name, sizeof name, nullptr, nullptr);
        } else {
            EXPECT_FALSE(c.value);
        }
        winreg_close(h);
    }
}

TEST(WinregOpen, ImageWithoutRegfIsRefused) {
    std::vector<uint8_t> image = minimalHive("ROOT");
    // Shows that the untouched image opens, so the refusal below comes from the one changed byte.
    // The temporary pointer closes the reader at the end of the statement.
    ASSERT_NE(winreg_root_key(std::unique_ptr<winreg_hive, void (*)(winreg_hive *)>(
                                  winreg_open(image.data(), image.size()), winreg_close)
                                  .get()),
              nullptr);
    image[0] = 'R';
    // Static so that the lambda can reach it without a capture; cleared because it outlives a
    // repeated run of the test.
    static std::vector<std::string> lines;
    lines.clear();
    const fsu_log_handler previous =
        fsu_set_log_handler([](const char *line) { lines.emplace_back(line); });
    EXPECT_EQ(winreg_open(image.data(), image.size()), nullptr);
    // Restored before the lines are checked, so later tests do not log into this vector.
    fsu_set_log_handler(previous);
    EXPECT_EQ(lines, std::vector<std::string>{"winreg: header magic not recognised"});
}

INSTANTIATE_TEST_SUITE_P(Lists, WinregTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "OurLf" : "Hivex"; });

} // namespace
