// The helper's own reply statuses, shared by the command server and its
// client. A final reply's status is 0, an errno value, a negative
// authorisation result (a refusal of rights) or one of these; the values are
// on the wire and in logs, so they never change.
#pragma once

#include <cstdint>

enum HelperStatus : int32_t {
    HELPER_FORWARDED = 10000, // handed to a privileged copy; never written
    HELPER_NO_REPLY = 10001,
    HELPER_UNKNOWN_COMMAND = 10002,
    // The client's own, never written by a helper: the helper could not be
    // started, was lost before replying or did not pass a descriptor. Apart
    // from HELPER_UNKNOWN_COMMAND, so that a caller can tell a missing
    // helper from one that does not know the command.
    HELPER_UNAVAILABLE = 10003,
    HELPER_BAD_ARG_COUNT = 10004,
    // A back end the command needs (disk arbitration) failed: not the
    // absence of what was asked for, nor a refusal of rights. The reply's
    // data carries the back end's message.
    HELPER_BACKEND_FAILED = 10005,
};

// Statuses of "icon_for_disk" besides 0 (the icon file's bytes follow) and
// an errno value.
enum IconStatus : int32_t {
    kIconFailed = 1,         // the volume or its icon file could not be read
    kIconNoCustomIcon = 100, // the volume has no custom icon
};

// Statuses of the restart commands, which the window tells apart. The numbers
// are the protocol's, the same on every system (some differ from this
// system's errno values).
enum RestartStatus : int32_t {
    kRestartNoResources = 2,     // the snapshot driver's resources node is missing
    kRestartBadDisk = 22,        // the word names no disk or image
    kRestartNoSpace = 28,        // the scratch file does not fit
    kRestartPropertyNotSet = 45, // the snapshot driver's flag cannot be set
    kRestartTooFragmented = 59,  // the scratch file would have over 100 extents
    kRestartCancelled = 89,      // the request was aborted ("abort_restart")
};
