// A small reader of Windows registry hives held whole in memory. It finds
// keys by path and values by name and returns pointers into the image, so
// that a caller can change value data in place and write the image back. It
// never allocates cells or changes the structure. The image stays the
// caller's; every pointer returned points inside it.
#pragma once

#include <cstddef>
#include <cstdint>

struct winreg_hive;

// Null, after "winreg: header magic not recognised" on standard error, when
// the image does not start with "regf".
winreg_hive *winreg_open(uint8_t *image, size_t size);
// Frees the handle only.
void winreg_close(winreg_hive *hive);

// Keys are pointers at the data of their "nk" cells, returned only when the
// cell's fixed part and its name lie inside the image; null is "not found".
uint8_t *winreg_root_key(winreg_hive *hive);
// A "/"-separated path below key, or below the root when key is null. Names
// compare exactly, letter case included.
uint8_t *winreg_find_key(winreg_hive *hive, uint8_t *key, const char *path);
uint32_t winreg_subkey_count(const uint8_t *key);
uint8_t *winreg_subkey_at(winreg_hive *hive, uint8_t *key, uint32_t index);
// Null when the name does not fit with its NUL.
char *winreg_key_name(const uint8_t *key, char *buffer, size_t buffer_size);

uint32_t winreg_value_count(const uint8_t *key);
// The value's data, or null. A null name selects the first value without an
// ASCII name (the default value).
uint8_t *winreg_find_value(winreg_hive *hive, uint8_t *key, const char *name, uint32_t *size);
// The index-th value's data. With a name buffer the name is copied with a NUL
// (empty for a value without an ASCII name; null when it does not fit).
uint8_t *winreg_value_at(winreg_hive *hive, uint8_t *key, uint32_t index, char *name_buffer,
                         size_t buffer_size, uint32_t *type, uint32_t *size);
