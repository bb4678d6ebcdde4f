// The disk arbitration service this system expects of its platform: sessions
// whose callbacks run on the client's scheduling thread, disk references,
// approvals, claims, and mount, unmount, eject and rename operations that
// complete with a dissenter (status and text) or none.
//
// A Backend holds the disks and carries out operations; every Session on it
// sees the same disks. Two back ends exist: MemoryBackend (in-process, driven
// by tests) and LinuxBackend (sysfs, blkid, mountinfo and our mount table).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace diskarb {

// Status codes of the service.
enum : uint32_t {
    kDAReturnSuccess = 0,
    kDAReturnError = 0xF8DA0001,
    kDAReturnBusy = 0xF8DA0002,
    kDAReturnBadArgument = 0xF8DA0003,
    kDAReturnExclusiveAccess = 0xF8DA0004,
    kDAReturnNoResources = 0xF8DA0005,
    kDAReturnNotFound = 0xF8DA0006,
    kDAReturnNotMounted = 0xF8DA0007,
    kDAReturnNotPermitted = 0xF8DA0008,
    kDAReturnNotPrivileged = 0xF8DA0009,
    kDAReturnNotReady = 0xF8DA000A,
    kDAReturnNotWritable = 0xF8DA000B,
    kDAReturnUnsupported = 0xF8DA000C,
    // A dissenter's status when something else holds the volume open, as
    // the platform's unmount answers it.
    kDAReturnVolumeInUse = 0xC001,
};

// The table text of a status, "unknown error (0x%08x)" outside the table.
std::string da_status_string(uint32_t status);

// Description keys. The values are ours.
#define DIKEY(name, value) inline constexpr const char *name = value;
DIKEY(kDADiskDescriptionVolumeKindKey, "DAVolumeKind")
DIKEY(kDADiskDescriptionVolumeMountableKey, "DAVolumeMountable")
DIKEY(kDADiskDescriptionVolumeNameKey, "DAVolumeName")
DIKEY(kDADiskDescriptionVolumeNetworkKey, "DAVolumeNetwork")
DIKEY(kDADiskDescriptionVolumePathKey, "DAVolumePath")
DIKEY(kDADiskDescriptionVolumeUUIDKey, "DAVolumeUUID")
DIKEY(kDADiskDescriptionMediaBlockSizeKey, "DAMediaBlockSize")
DIKEY(kDADiskDescriptionMediaBSDMajorKey, "DAMediaBSDMajor")
DIKEY(kDADiskDescriptionMediaBSDMinorKey, "DAMediaBSDMinor")
DIKEY(kDADiskDescriptionMediaBSDNameKey, "DAMediaBSDName")
DIKEY(kDADiskDescriptionMediaBSDUnitKey, "DAMediaBSDUnit")
DIKEY(kDADiskDescriptionMediaContentKey, "DAMediaContent")
DIKEY(kDADiskDescriptionMediaEjectableKey, "DAMediaEjectable")
DIKEY(kDADiskDescriptionMediaIconKey, "DAMediaIcon")
DIKEY(kDADiskDescriptionMediaKindKey, "DAMediaKind")
DIKEY(kDADiskDescriptionMediaLeafKey, "DAMediaLeaf")
DIKEY(kDADiskDescriptionMediaNameKey, "DAMediaName")
DIKEY(kDADiskDescriptionMediaPathKey, "DAMediaPath")
DIKEY(kDADiskDescriptionMediaRemovableKey, "DAMediaRemovable")
DIKEY(kDADiskDescriptionMediaSizeKey, "DAMediaSize")
DIKEY(kDADiskDescriptionMediaTypeKey, "DAMediaType")
DIKEY(kDADiskDescriptionMediaUUIDKey, "DAMediaUUID")
DIKEY(kDADiskDescriptionMediaWholeKey, "DAMediaWhole")
DIKEY(kDADiskDescriptionMediaWritableKey, "DAMediaWritable")
DIKEY(kDADiskDescriptionDeviceGUIDKey, "DADeviceGUID")
DIKEY(kDADiskDescriptionDeviceInternalKey, "DADeviceInternal")
DIKEY(kDADiskDescriptionDeviceModelKey, "DADeviceModel")
DIKEY(kDADiskDescriptionDevicePathKey, "DADevicePath")
DIKEY(kDADiskDescriptionDeviceProtocolKey, "DADeviceProtocol")
DIKEY(kDADiskDescriptionDeviceRevisionKey, "DADeviceRevision")
DIKEY(kDADiskDescriptionDeviceUnitKey, "DADeviceUnit")
DIKEY(kDADiskDescriptionDeviceVendorKey, "DADeviceVendor")
DIKEY(kDADiskDescriptionBusNameKey, "DABusName")
DIKEY(kDADiskDescriptionBusPathKey, "DABusPath")
// Ours: the backing file of a loop or image disk.
DIKEY(kDADiskDescriptionImagePathKey, "image-path")
#undef DIKEY

// The media icon's dictionary: the bundle that holds the icon
// ("CFBundleIdentifier") and the icon file in it ("IOBundleResourceFile").
// The icons of the media this system knows are in the application's bundle.
inline constexpr const char *kDAMediaIconBundleIdentifier = "com.veltrane-systems.Korvane";

using DescDictionary = std::map<std::string, std::string>;
using DescValue = std::variant<std::monostate, bool, uint64_t, std::string, DescDictionary>;
using Description = std::map<std::string, DescValue>;

// Typed reads of a description; a missing key or another type gives the default.
[[nodiscard]] std::string desc_string(const Description &d, const char *key);
[[nodiscard]] uint64_t desc_number(const Description &d, const char *key);
[[nodiscard]] bool desc_bool(const Description &d, const char *key);
[[nodiscard]] DescDictionary desc_dictionary(const Description &d, const char *key);
// The icon dictionary of one of the application's icons.
DescDictionary media_icon(const std::string &resource_file);

struct Dissenter {
    uint32_t status = kDAReturnError;
    std::string text;
};
// No dissenter means success.
using Result = std::optional<Dissenter>;

// Runs posted work in order on one thread: the session's scheduling thread.
class Dispatcher {
  public:
    virtual ~Dispatcher() = default;
    // False when the dispatcher no longer runs work.
    [[nodiscard]] virtual bool post(std::function<void()> work) = 0;
    [[nodiscard]] virtual bool is_current() const = 0;
};

// A dispatcher with a thread of its own, named `name` (first 15 bytes). The
// hooks run on that thread just before it sleeps and just after it wakes: the
// object layer releases and takes its global lock there.
class ThreadDispatcher : public Dispatcher {
  public:
    explicit ThreadDispatcher(std::string name, std::function<void()> before_wait = {},
                              std::function<void()> after_wait = {});
    ~ThreadDispatcher() override;
    [[nodiscard]] bool post(std::function<void()> work) override;
    [[nodiscard]] bool is_current() const override;
    // Waits until everything posted before the call has run.
    void drain();
    void stop();

  private:
    // What the thread uses lives here, shared with it: work it runs may free
    // this object (the last reference to its owner going), and the thread
    // then finishes on the state alone.
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::vector<std::function<void()>> queue;
        bool stopping = false;
        std::string name;
        std::function<void()> before_wait, after_wait;
    };
    static void run(const std::shared_ptr<State> &state);
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id id_;
};

class Backend;
class Session;

// A disk reference: one disk of one back end, by its name. Equal references
// name the same disk; the hash is the name's.
class DADisk {
  public:
    DADisk() = default;
    DADisk(std::shared_ptr<Backend> backend, std::string name)
        : backend_(std::move(backend)), name_(std::move(name)) {}
    const std::string &bsd_name() const { return name_; }
    Backend *backend() const { return backend_.get(); }
    bool valid() const { return backend_ != nullptr; }
    bool operator==(const DADisk &o) const { return backend_ == o.backend_ && name_ == o.name_; }
    size_t hash() const { return std::hash<std::string>()(name_); }
    // The sysfs folder of the disk: the platform's media object here.
    std::string media_path() const;

  private:
    std::shared_ptr<Backend> backend_;
    std::string name_;
};

struct DADiskHash {
    size_t operator()(const DADisk &d) const { return d.hash(); }
};

enum class Approval { mount, unmount, eject };
enum class Operation { mount, unmount, eject, rename, claim };

using DiskCallback = std::function<void(const DADisk &)>;
using KeysCallback = std::function<void(const DADisk &, const std::vector<std::string> &)>;
using ApprovalCallback = std::function<Result(const DADisk &)>;
using Completion = std::function<void(const DADisk &, const Result &)>;

// Raised when the back end cannot reach the machine's disks.
class NotAvailable : public std::runtime_error {
  public:
    NotAvailable() : std::runtime_error("diskArbitrationNotAvailable") {}
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    static std::shared_ptr<Session> create(std::shared_ptr<Backend> backend);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Callbacks run on this dispatcher; without one they run on the thread
    // that produced the event.
    void schedule(Dispatcher *dispatcher);
    // Ends the session's part in events: its registrations go and nothing is
    // posted to its dispatcher afterwards, so the dispatcher may then go even
    // while another thread still holds the session for a moment.
    void invalidate();

    // A reference from a name ("sdb1") or device path ("/dev/sdb1"); none when
    // no such disk is present (an empty name included).
    [[nodiscard]] std::optional<DADisk> disk_from_bsd_name(const std::string &name);
    // The disk whose media or volume UUID is `uuid` (upper case string form),
    // waiting up to `timeout` seconds for it to appear; none for an empty UUID.
    [[nodiscard]] std::optional<DADisk> disk_from_uuid(const std::string &uuid, double timeout);
    [[nodiscard]] std::optional<DADisk> whole_disk(const DADisk &disk);
    [[nodiscard]] std::optional<Description> describe(const DADisk &disk);
    [[nodiscard]] std::vector<DADisk> disks();

    // Registrations answer an id for unregister; a second unregister of the
    // same id does nothing.
    int on_disk_appeared(DiskCallback cb);
    int on_disk_disappeared(DiskCallback cb);
    int on_description_changed(KeysCallback cb);
    // Peeks run before a disk's appearance is announced, lowest order first,
    // each finishing before the next starts.
    int on_disk_peek(int order, DiskCallback cb);
    int on_approval(Approval kind, ApprovalCallback cb);
    void unregister(int id);

    // Operations complete on the dispatcher. Approvals of every session are
    // asked first (the first dissenter wins), then the back end acts.
    void mount(const DADisk &disk, const std::string &path, uint32_t options, Completion done);
    void unmount(const DADisk &disk, uint32_t options, Completion done);
    void eject(const DADisk &disk, uint32_t options, Completion done);
    void rename(const DADisk &disk, const std::string &name, uint32_t options, Completion done);
    // A claim by another session asks `release` of the holder (on its
    // dispatcher); no release callback or a dissenter keeps the claim.
    void claim(const DADisk &disk, uint32_t options, ApprovalCallback release, Completion done);
    void unclaim(const DADisk &disk);

    [[nodiscard]] uint32_t options(const DADisk &disk);
    [[nodiscard]] bool set_options(const DADisk &disk, uint32_t mask, bool on);

    // Runs work on the dispatcher and waits for it (inline when already on it
    // or when the session has no dispatcher).
    void run_sync(const std::function<void()> &work);
    void post(std::function<void()> work);

  private:
    friend class Backend;
    explicit Session(std::shared_ptr<Backend> backend);
    void operate(Operation op, const DADisk &disk, std::function<Result()> act, Completion done);

    std::shared_ptr<Backend> backend_;
    Dispatcher *dispatcher_ = nullptr;
    bool closed_ = false;
    std::mutex lock_; // held while posting, so invalidate() waits out a post
};

// What every back end shares: the sessions and their registrations, claims,
// options, and the fan-out of events. Subclasses list and act on disks.
class Backend : public std::enable_shared_from_this<Backend> {
  public:
    Backend();
    virtual ~Backend();

    [[nodiscard]] virtual std::vector<std::string> disk_names() = 0;
    [[nodiscard]] virtual std::optional<Description> describe(const std::string &name) = 0;
    // The canonical name of a name or device path; empty when no such disk.
    [[nodiscard]] virtual std::string resolve(const std::string &name_or_path);
    // The operations themselves, on the operation thread.
    [[nodiscard]] virtual Result do_mount(const std::string &name, const std::string &path,
                                          uint32_t options) = 0;
    [[nodiscard]] virtual Result do_unmount(const std::string &name, uint32_t options) = 0;
    [[nodiscard]] virtual Result do_eject(const std::string &name, uint32_t options) = 0;
    [[nodiscard]] virtual Result do_rename(const std::string &name,
                                           const std::string &new_name) = 0;
    // Takes or drops the machine-wide part of a claim (the Linux lock file).
    [[nodiscard]] virtual Result do_claim(const std::string &) { return std::nullopt; }
    virtual void do_unclaim(const std::string &) {}

    // The approval registrations in force, as (session, kind) pairs.
    std::vector<std::pair<const Session *, Approval>> approval_registrations();
    // Asks the approvals as another process's request would: the first dissenter.
    [[nodiscard]] Result ask_approval(Approval kind, const std::string &name);
    // Another process asks for the disk: the holder's release callback decides.
    [[nodiscard]] Result request_release(const std::string &name);

    // Work on the operation thread, in order.
    void run_operation(std::function<void()> work);
    // Waits until every operation and event queued so far has been handed on.
    void settle();

  protected:
    // Event fan-out for subclasses: peeks in order, then the appeared callbacks.
    void emit_appeared(const std::string &name);
    void emit_disappeared(const std::string &name);
    void emit_changed(const std::string &name, const std::vector<std::string> &keys);
    // Wakes disk_from_uuid waiters after a change.
    void notify_change();

  private:
    friend class Session;
    struct Registration {
        int id;
        Session *session; // identity only: calls go through owner
        std::weak_ptr<Session> owner;
        int kind; // 0 appeared, 1 disappeared, 2 changed, 3 peek, 4+ approval
        int order;
        DiskCallback disk_cb;
        KeysCallback keys_cb;
        ApprovalCallback approval_cb;
    };
    struct Claim {
        Session *holder;
        std::weak_ptr<Session> owner;
        ApprovalCallback release;
    };
    void drop_session(Session *s);
    int add_registration(Registration r);
    std::vector<Registration> registrations_of(int kind);

    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    int next_id_ = 1;
    std::vector<Registration> registrations_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::map<std::string, Claim> claims_;
    std::map<std::string, uint32_t> options_;
    std::unique_ptr<ThreadDispatcher> operations_;
};

} // namespace diskarb
