// Support for tests that talk to the fake helper: its log of requests, the
// answer it gives to other commands, and waits that end a hung test instead
// of hanging the run. The messages the client logs: LogRecorder.
#pragma once

#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/testing/TempFolder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace FakeHelper {

// One folder per test process, named in the environment before any helper
// starts; the helper (perhaps another user) writes its log there.
inline const std::string &dir() {
    // Removed with everything in it when the test process ends.
    struct Folder : TempFolder {
        Folder() : TempFolder("korvane-fake-helper") {
            chmod(path.c_str(), 0777);
            setenv("KORVANE_FAKE_HELPER_DIR", path.c_str(), 1);
        }
    };
    static const Folder folder;
    return folder.path;
}

// For a child that ends with _exit, which runs no destructors.
inline void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir(), ignored);
}

inline std::string logPath() {
    return dir() + "/requests.log";
}

// Fresh helper, empty log, no scripted answer.
inline void reset() {
    JTHelperTool *tool = JTHelperTool::sharedInstance();
    tool->terminateHelper();
    tool->setHelperPath(QString::fromUtf8(KORVANE_FAKE_HELPER));
    tool->setLastCommandID(0);
    unlink(logPath().c_str());
    unlink((dir() + "/answer").c_str());
}

inline void setAnswer(int status, const std::string &data = "") {
    std::ofstream((dir() + "/answer").c_str(), std::ios::binary) << status << "\n" << data;
}

inline std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!line.empty() && line.back() == separator) parts.push_back("");
    return parts;
}

// Log lines starting with the tag, split at tabs, the tag dropped.
inline std::vector<std::vector<std::string>> entries(const std::string &tag) {
    std::vector<std::vector<std::string>> result;
    std::ifstream in(logPath());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> parts = split(line, '\t');
        if (!parts.empty() && parts[0] == tag) {
            parts.erase(parts.begin());
            result.push_back(parts);
        }
    }
    return result;
}

// Each request as the helper got it: the raw line, then its words.
inline std::vector<std::vector<std::string>> requests() {
    return entries("REQ");
}

// Pids of the helpers started so far, each with the result of its form check.
inline std::vector<std::pair<pid_t, int>> starts() {
    std::vector<std::pair<pid_t, int>> result;
    for (const auto &e : entries("START"))
        if (e.size() >= 3) result.emplace_back(std::stoi(e[0]), std::stoi(e[2]));
    return result;
}

inline int openDescriptorCount() {
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

// Runs the function on a thread of its own; a test whose call does not end
// within the time stops the run with a message rather than hanging it.
template <class F> auto bounded(F function, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto future = task.get_future();
    std::thread(std::move(task)).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        fprintf(stderr, "a helper call did not end within %lld s\n",
                static_cast<long long>(limit.count()));
        abort();
    }
    return future.get();
}

class Test : public testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { JTHelperTool::sharedInstance()->terminateHelper(); }
};

} // namespace FakeHelper
