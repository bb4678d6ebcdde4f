// The helper's kernel extensions: the two bundles it carries as signed
// archives, their installation into "Library/Extensions" under a root
// folder, and loading and unloading them.
//
// Linux loads no such extension. A bundle stands in for one: loading it
// reads its "Contents/Info.plist" and publishes the service class named
// after its "CFBundleIdentifier" (dots and dashes as underscores), which the
// on-line helper's client connects to; unloading withdraws the class.
//
// A carried archive is a gzip-compressed tar archive followed by a 256-byte
// RSA signature (SHA-256, PKCS#1 v1.5) over exactly those bytes, checked
// against the public key compiled into the helper. The build leaves each as
// two files in share/korvane/ of the application folder: NAME.kext.tar.gz
// and NAME.kext.tar.gz.sig. Procedural: no Qt.
#pragma once

#include <cstddef>
#include <string>

inline constexpr unsigned kOnlineHelperCarriedVersion = 538;
inline constexpr unsigned kSnapshotDriverCarriedVersion = 123;

// The folder under which "Library/Extensions" lies ("/var/lib/korvane";
// tests set another). An empty root restores the default.
void kext_set_root(const std::string &root);
std::string kext_extensions_folder();

// "CFBundleVersion" of the bundle's "Contents/Info.plist" as an unsigned
// decimal number; 0 when the file is missing or unreadable, not a
// dictionary, or the value is missing or not a string.
unsigned installed_kext_version(const char *bundle);

// Verifies the archive and its signature (the last 256 bytes), unpacks it
// into a folder beside the destination's entries and only then puts each
// unpacked bundle in place of the one it replaces: any failure leaves the
// installed bundles as they were. 0 or -1.
int copy_kext_from_mem(const void *bytes, size_t length, const char *destination);
int copy_kext_from_file(const char *path, const char *destination);

// 0 or -1.
int kext_load(const char *bundle);
int kext_unload(const char *identifier);
