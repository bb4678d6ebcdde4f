/*
 * Checks that plist_from_file reads both encodings of a property list and answers null with a
 * report for bad input. The first test builds one dictionary, saves it as XML and as binary, and
 * reads both files back. The second feeds it a missing path, a garbage file and an empty path.
 */
#include "JTApp/testing/TempFolder.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string tempPath(const char *name) {
    // Static, so both tests share one folder, made on the first call.
    static const TempFolder folder("korvane-plist");
    return folder.path + "/" + name;
}

TEST(PlistFromFile, ReadsXmlAndBinary) {
    plist_t dict = plist_new_dict();
    // The dictionary takes over the string node, so freeing dict later frees both.
    plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("42"));
    char *xml = nullptr;
    char *bin = nullptr;
    uint32_t xmlLength = 0, binLength = 0;
    plist_to_xml(dict, &xml, &xmlLength);
    plist_to_bin(dict, &bin, &binLength);
    const std::string xmlPath = tempPath("a.plist"), binPath = tempPath("b.plist");
    // Written by length, since the binary form may contain zero bytes.
    std::ofstream(xmlPath, std::ios::binary).write(xml, xmlLength);
    std::ofstream(binPath, std::ios::binary).write(bin, binLength);
    free(xml);
    free(bin);
    for (const std::string &path : {xmlPath, binPath}) {
        SCOPED_TRACE(path);
        plist_t read = plist_from_file(path.c_str());
        ASSERT_NE(read, nullptr);
        char *value = nullptr;
        // The item still belongs to read, but value is a copy that the test must free.
        plist_get_string_val(plist_dict_get_item(read, "CFBundleVersion"), &value);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, "42");
        free(value);
        plist_free(read);
    }
    plist_free(dict);
}

TEST(PlistFromFile, FailuresAnswerNullAndReport) {
    const std::string garbage = tempPath("garbage");
    std::ofstream(garbage) << "not a property list <<<";
    const std::string missing = tempPath("missing");
    // One capture spans all three calls, so err holds their reports together.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(plist_from_file(missing.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plist_from_file(garbage.c_str()), nullptr);
    EXPECT_EQ(plist_from_file(""), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(missing + ": No such file or directory (at utils.c:"), std::string::npos);
    EXPECT_NE(err.find(garbage + ": "), std::string::npos);
}

} // namespace
