# Writes the DER public key IN as a C++ header OUT holding kKextPublicKey.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR bytes "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${hex}")
file(WRITE ${OUT}
  "// Made by the build from the key that signs the extension archives.\n"
  "#pragma once\n#include <cstdint>\n"
  "inline constexpr uint8_t kKextPublicKey[${bytes}] = {${array}};\n")
