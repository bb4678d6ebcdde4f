// Registry hives for the tests: our own minimal writer of the "regf" format
// (a base block with its checksum, one "hbin", a root key and keys whose
// subkeys are listed through "lf" lists), and hivexregedit and hivexget on
// the files.
#pragma once

#include "JTApp/testing/JTTestSupport.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace part_testing {

// A hive whose root is named `rootName`, holding the keys at the
// "/"-separated paths (their parents made as needed), without values.
std::vector<uint8_t> minimalHive(const std::string &rootName,
                                 const std::vector<std::string> &keyPaths = {});

// Merges .reg text (keys written as [\Path\Below\Root]) into the hive file.
ProcessResult mergeRegistry(const QString &hivePath, const QString &regText);
// hivexget's view of one value of the key at the backslash-separated path.
ProcessResult hivexGet(const QString &hivePath, const QString &keyPath, const QString &value);

} // namespace part_testing
