// A folder under /tmp for one test process, removed with everything in it
// when it goes. Header only and without Qt, for the plain utilities' tests
// too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct TempFolder {
    std::string path;

    explicit TempFolder(const std::string &prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(name.data())) abort();
        path = name;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
};
