// The client of the on-line helper extension, which tells whether a file is
// open by some process. Linux has no such extension: its service is a name
// in an in-process registry that loading the extension's bundle publishes,
// and the service's answers are our own:
//
//   path                                    answer
//   a file of a volume in our mount table   not found when missing from its
//                                           catalog, else not in use (no
//                                           process can open what the
//                                           kernel does not see)
//   any other path                          not found when missing; busy when
//                                           another process holds it open
//                                           (/proc/*/fd), else not in use
//
// Results of the operations (ohkc_result): not in use, not found, busy or
// another failure; the connection's own results pass through unchanged:
// cancelled when the authorisation was cancelled, failed for another refusal
// or a failed connection, load failed when loading the extension failed. A
// scripted back end gives tests dead ports, chosen answers and failed loads.
// Procedural: no Qt.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

inline constexpr const char *kOnlineHelperClass = "com_veltrane_systems_driver_OnlineHelper";
inline constexpr const char *kOnlineHelperBundleID = "com.veltrane-systems.driver.OnlineHelper";

// Codes the service answers with.
enum : uint32_t {
    kIOReturnSuccess = 0,
    kIOReturnNotFound = 0xE00002F0,
    kIOReturnBusy = 0xE00002D5,
    kIOReturnError = 0xE00002BC,
    kIOReturnNotOpen = 0xE00002CD,
    kIPCSendInvalidDest = 0x10000003, // the port is dead
};

// The values are the on-line command's statuses as well: never renumber.
enum ohkc_result : int {
    OHKC_LOAD_FAILED = -1,
    OHKC_NOT_IN_USE = 0, // also: connected, claimed
    OHKC_NOT_FOUND = 1,
    OHKC_FAILED = 2,
    OHKC_BUSY = 3,
    OHKC_CANCELLED = 4,
};

// Each answers an ohkc_result.
int ohkc_in_use(const char *path);
int ohkc_claim(const char *path);
void ohkc_release();
int ohkc_connect();
// Closes the connection and clears the sticky failure (a new helper process).
void ohkc_reset();

// What the connection asks of its setting. The helper sets them at start:
// authorise answers 0 or an authorisation result; load and unload run the
// extension tools (0 or -1). Unset: authorised, loads fail.
struct ohkc_environment {
    int (*authorise)() = nullptr;
    int (*load)() = nullptr;
    int (*unload)() = nullptr;
    double load_wait_seconds = 5.0;
};
void ohkc_set_environment(const ohkc_environment &environment);
ohkc_environment ohkc_get_environment();

// The registry of services: the loaded extension publishes its class,
// unloading withdraws it. Waiting ends when the class appears or the time
// passes; true when it is there.
void iokit_service_publish(const std::string &class_name);
void iokit_service_withdraw(const std::string &class_name);
bool iokit_service_present(const std::string &class_name);
bool iokit_service_wait(const std::string &class_name, double seconds);

// A file of a volume in our mount table: the device, the mount point and
// the path inside the volume ("/a/b").
struct ohkc_simulated_file {
    std::string device;
    std::string mount_point;
    std::string volume_path;
};
// 1 when the absolute `path` lies on a mount of kind "hfs" of the table in
// `state_dir` (the longest mount point that holds it), 0 when it does not,
// -1 with EINVAL for a path that is not absolute or has a "." or ".."
// component.
int ohkc_find_simulated_file(const std::string &path, const std::string &state_dir,
                             ohkc_simulated_file *out);

// The service's answer for a path, as the system back end gives it.
uint32_t ohkc_service_answer(const char *path);

// The scripted back end, for in-process tests only.
struct ohkc_script {
    std::mutex mutex;
    // Answers by path; a path not listed gets the system back end's.
    std::map<std::string, uint32_t> answers;
    int dead_ports = 0;                // so many calls find the port dead
    int connections = 0;               // connections opened
    std::vector<std::string> requests; // every path asked about
};
// Null restores the system back end.
void ohkc_use_script(ohkc_script *script);
