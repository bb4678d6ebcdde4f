/*
 * Checks how run_tool turns printf formats into program arguments and how it reports the way a
 * program ended. For the formats, a shell script writes the arguments it received to a file, which
 * is read back and compared line by line. The remaining tests look at return values, errno and
 * captured error text.
 */
#include "JTApp/testing/TempFolder.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string outputPath() {
    static const TempFolder folder("korvane-run-tool");
    return folder.path + "/args";
}

// The shell writes each argument after $0 on a line of its own.
const char *kPrintArgs = "for a; do printf '%s\\n' \"$a\"; done > \"$0\"";

// One line stands for one argument, so the cases must not use arguments that contain a newline.
std::vector<std::string> printedArguments() {
    std::ifstream in(outputPath());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(RunTool, EachFormatConsumesItsArguments) {
    const std::string out = outputPath();
    // A variadic argument list cannot be stored in a table, so the cases hold whole calls.
    struct Case {
        std::function<int()> run;
        std::vector<std::string> expected;
    } cases[] = {
        {[&] {
             // The script contains % itself, so it travels as the argument of "%s". The output
             // path becomes $0, and what follows are the arguments printed: "a%db" takes 7 and
             // gives "a7b".
             return run_tool("/bin/sh", "-c", "%s", kPrintArgs, "%s", out.c_str(), "a%db", 7,
                             "%s-%s", "x", "y", nullptr);
         },
         {"a7b", "x-y"}},
        {[&] {
             // A star takes its width first: 5 and 42 give "   42", 3 and 1 give "1  " aligned
             // left.
             return run_tool("/bin/sh", "-c", "%s", kPrintArgs, "%s", out.c_str(), "%*d|%-*d|", 5,
                             42, 3, 1, "%.*s", 2, "abcdef", nullptr);
         },
         {"   42|1  |", "ab"}},
        {[&] {
             // The short forms cut the value down: 300 - 256 = 44 and 70000 - 65536 = 4464.
             return run_tool("/bin/sh", "-c", "%s", kPrintArgs, "%s", out.c_str(), "%hhd %hu", 300,
                             70000, "%ld %lld %jd %td %zu", -5L, 1LL << 40,
                             static_cast<intmax_t>(-1), static_cast<ptrdiff_t>(3),
                             static_cast<size_t>(9), nullptr);
         },
         {"44 4464", "-5 1099511627776 -1 3 9"}},
        {[&] {
             // 255 prints as ff, 171 as AB and 8 as octal 10; "%%" consumes no argument.
             return run_tool("/bin/sh", "-c", "%s", kPrintArgs, "%s", out.c_str(), "%.2f %g",
                             3.14159, 0.5, "%Lf", static_cast<long double>(1.25), "%x%X%o%c%%",
                             255u, 171u, 8u, 'z', nullptr);
         },
         {"3.14 0.5", "1.250000", "ffAB10z%"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].run(), 0);
        // The script's redirection empties the file on each run, so no lines remain from the case
        // before.
        EXPECT_EQ(printedArguments(), cases[i].expected);
    }
}

TEST(RunTool, UnsupportedConversionsFail) {
    int count = 0;
    testing::internal::CaptureStderr();
    // /bin/true would exit with 0, so -1 with EINVAL shows that the format was refused.
    EXPECT_EQ(run_tool("/bin/true", "%n", &count, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(run_tool("/bin/true", "%q", nullptr), -1);
    EXPECT_EQ(run_tool("/bin/true", "%ls", L"x", nullptr), -1);
    EXPECT_EQ(run_tool("/bin/true", "%Ld", 1LL, nullptr), -1);
    EXPECT_EQ(run_tool("/bin/true", "ends in %", nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("utils.c:"), std::string::npos);
    // 22 is the value of EINVAL on Linux.
    EXPECT_NE(err.find(": error (22)"), std::string::npos);
}

TEST(RunTool, ExitStatusSignalsAndMissingPrograms) {
    EXPECT_EQ(run_tool("/bin/sh", "-c", "exit 3", nullptr), 3);
    // $$ is the shell's own process id, so it dies by a signal and has no exit status to return.
    EXPECT_EQ(run_tool("/bin/sh", "-c", "kill -9 $$", nullptr), -1);
    testing::internal::CaptureStderr();
    // No search of the search path.
    EXPECT_EQ(run_tool("sh", "-c", "exit 0", nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(run_tool("/nonexistent/tool", nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/nonexistent/tool: No such file or directory (at utils.c:"),
              std::string::npos);
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>("exit 4"), nullptr};
    EXPECT_EQ(run_toolx(argv), 4);
}

} // namespace
