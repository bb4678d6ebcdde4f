// The boot-disc builder's disk image, made here without any image tool: an
// image file of the size asked, formatted HFS+ by our format library and
// attached as a loop device through the disk layer. The volume lies bare
// on the device (no partition map).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

inline constexpr char kTemplateVolumeName[] = "Veltrane Systems Utilities";
// The catalog's clump, in allocation blocks: room for a system's catalog
// from the start.
inline constexpr uint32_t kTemplateCatalogClump = 896;

// Makes the image file at `path` (replacing one that is there) of `size`
// bytes, as the requesting user (owned by that user, where that user may
// write), all of it reserved on its file system, and formats it HFS+ with
// the template's volume name. `progress` hears the percentage done. 0, or
// an errno after an "error: " line on standard error (ENOSPC when the file
// system has no room for it); on failure no image is left.
int create_template_image(const std::string &path, uint64_t size,
                          const std::function<void(double percent)> &progress = {});

// Attaches the image file: its device ("/dev/loop3"), or empty with errno
// set after "error: problem attaching" on standard error.
std::string attach_template_image(const std::string &path);

// Detaches the device attached above (forced: whatever still holds it is
// let go). 0 or an errno.
int detach_template_image(const std::string &device);

// The attached image's device for the copy: its writes pass straight to
// the device, but the barriers a volume without a journal puts between its
// ordered writes (a flush of the device after each step) are let go. A
// template is of no use until the command has finished it, so a crash half
// way leaves nothing worth that order; cache_sync still makes every write
// durable, once, at the end. Null with errno.
struct cache_object;
cache_object *open_template_device(const std::string &device);

// The original platform's road, kept for an image tool that can take it:
// when the tool table's "hdiutil" names a program that exists, the image is
// created by it ("create" image "-size" "<MiB>m" "-fs" "HFS+" "-layout"
// "SPUD" "-ov" "-fsargs" "-c c=896" "-volname" name "-puppetstrings"); its
// "PERCENT:%f" lines reach `progress`, and a tool that answers
// unknown option "-puppetstrings" is asked once more without it. `aborted`
// is asked while it runs (the tool is then ended with SIGTERM). 0, -1 after
// "error: problem creating image", or 1 when there is no such tool (our own
// layer above serves then).
int create_template_image_with_tool(const std::string &path, uint64_t size_mib,
                                    const std::function<void(double percent)> &progress,
                                    const std::function<bool()> &aborted);
