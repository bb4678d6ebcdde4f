/*
 * Passes disk events, approval questions and operation results between a Backend and the Session
 * objects registered on it. A back end copies the matching registrations under its lock, releases
 * the lock, then reaches each session through a weak reference and runs the callback on that
 * session's dispatcher, posted or waited for. Mount, unmount, eject, rename and claim requests
 * queue on one operation thread that the back end creates on first use, and their completions go
 * back through the session. Registrations, claims, options and the change counter sit under
 * Backend::lock_, while a session's dispatcher and closed flag sit under its own lock.
 */
#include "platform/diskarb/diskarb.h"

#include "platform/diskarb/da_log.h"
#include "platform/diskarb/disk_name.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <pthread.h>

namespace diskarb {
namespace {
// APPROVAL has to stay the highest value, because approval kinds are numbered upwards from it and
// a test of kind >= APPROVAL picks them out.
enum { APPEARED = 0, DISAPPEARED = 1, CHANGED = 2, PEEK = 3, APPROVAL = 4 };
// Gives each approval its own registration kind: mount is 4, unmount 5 and eject 6.
int approval_kind(Approval a) {
    return APPROVAL + static_cast<int>(a);
}
} // namespace

std::string da_status_string(uint32_t status) {
    // Entry 0 is success and the rest follow the status codes in numeric order, so a new code
    // needs its text at the matching place.
    static const char *const table[] = {"success",
                                        "general error",
                                        "device busy",
                                        "bad argument",
                                        "locked for exclusive access",
                                        "out of resources",
                                        "device not found",
                                        "device not mounted",
                                        "operation not permitted",
                                        "privileged operation",
                                        "device not ready",
                                        "device write protected",
                                        "unsupported operation"};
    if (status == 0) return table[0];
    // kDAReturnBusy, 0xF8DA0002, gives index 2, "device busy". kDAReturnVolumeInUse lies outside
    // the range and comes out as "unknown error (0x0000c001)".
    if (status >= kDAReturnError && status <= kDAReturnUnsupported)
        return table[status - kDAReturnError + 1];
    char buf[40];
    snprintf(buf, sizeof buf, "unknown error (0x%08x)", status);
    return buf;
}

std::string desc_string(const Description &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    // get_if answers null when the key holds another type, so a mismatch gives the empty default
    // and does not throw.
    auto *s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string();
}

uint64_t desc_number(const Description &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end()) return 0;
    // Only a uint64_t alternative matches; a bool or a numeric string under the key reads as 0.
    auto *n = std::get_if<uint64_t>(&it->second);
    return n ? *n : 0;
}

bool desc_bool(const Description &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end()) return false;
    auto *b = std::get_if<bool>(&it->second);
    // A stored false, a missing key and a value of another type all look the same to the caller.
    return b && *b;
}

DescDictionary desc_dictionary(const Description &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    auto *m = std::get_if<DescDictionary>(&it->second);
    return m ? *m : DescDictionary();
}

DescDictionary media_icon(const std::string &resource_file) {
    return {{"CFBundleIdentifier", kDAMediaIconBundleIdentifier},
            {"IOBundleResourceFile", resource_file}};
}

// ---- ThreadDispatcher

ThreadDispatcher::ThreadDispatcher(std::string name, std::function<void()> before_wait,
                                   std::function<void()> after_wait)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->before_wait = std::move(before_wait);
    state_->after_wait = std::move(after_wait);
    // The thread gets its own reference to the state and no pointer to this object, which may be
    // destroyed while the thread is still running.
    thread_ = std::thread([s = state_] { run(s); });
    // Kept apart from thread_, whose own id is reset by join or detach; is_current() must still
    // answer correctly for work that runs after a detach.
    id_ = thread_.get_id();
}

ThreadDispatcher::~ThreadDispatcher() {
    stop();
}

// Work already queued still runs, since the loop looks at stopping only once the queue is empty. A
// later call, such as the destructor's after an explicit stop, finds the thread no longer joinable
// and returns.
void ThreadDispatcher::stop() {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (!thread_.joinable()) return;
    // Stopped from its own work: the thread finishes on the shared state.
    if (is_current())
        thread_.detach();
    else
        thread_.join();
}

bool ThreadDispatcher::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        // Checked under the same lock that stop() takes, so work is either refused here or queued
        // before the stop and then run.
        if (state_->stopping) return false;
        state_->queue.push_back(std::move(work));
    }
    state_->wake.notify_one();
    return true;
}

bool ThreadDispatcher::is_current() const {
    return std::this_thread::get_id() == id_;
}

// Posts a marker and waits for it; the queue runs in order, so everything ahead of it has finished
// by then. On the dispatcher's own thread it returns at once, because waiting there for a later
// item would never end.
void ThreadDispatcher::drain() {
    if (is_current()) return;
    std::promise<void> done;
    auto f = done.get_future();
    if (post([&] { done.set_value(); })) f.wait();
}

void ThreadDispatcher::run(const std::shared_ptr<State> &state) {
    State &s = *state;
    // Linux keeps the first 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), s.name.substr(0, 15).c_str());
    // The thread starts out as if just woken, so the hooks pair up: after_wait here matches the
    // before_wait ahead of the first sleep or at the exit.
    if (s.after_wait) s.after_wait();
    std::unique_lock<std::mutex> g(s.lock);
    for (;;) {
        if (s.queue.empty()) {
            if (s.stopping) break;
            // Both hooks run without the queue lock. A hook may block on a lock of its own, and a
            // thread holding that one could be calling post() meanwhile.
            g.unlock();
            if (s.before_wait) s.before_wait();
            g.lock();
            // The predicate is tested before sleeping, so work posted while before_wait ran
            // unlocked is picked up even though its notification came early.
            s.wake.wait(g, [&] { return s.stopping || !s.queue.empty(); });
            g.unlock();
            if (s.after_wait) s.after_wait();
            g.lock();
            continue;
        }
        auto work = std::move(s.queue.front());
        s.queue.erase(s.queue.begin());
        // Work runs unlocked so that it can post more work to this same dispatcher.
        g.unlock();
        work();
        // Freed before the lock is taken again: dropping what the work held
        // may stop this dispatcher, which takes the lock.
        work = nullptr;
        g.lock();
    }
    g.unlock();
    if (s.before_wait) s.before_wait();
}

// ---- DADisk

std::string DADisk::media_path() const {
    if (!backend_) return {};
    auto d = backend_->describe(name_);
    return d ? desc_string(*d, kDADiskDescriptionMediaPathKey) : std::string();
}

// ---- Backend

Backend::Backend() = default;

Backend::~Backend() {
    // Stopping here runs the remaining operations while the other members still exist. If the last
    // reference goes on the operation thread itself, stop() detaches instead of joining.
    if (operations_) operations_->stop();
}

std::string Backend::resolve(const std::string &name_or_path) {
    std::string name = dn_strip_dev(name_or_path);
    if (name.empty()) return {};
    // The stripped name must equal a listed one exactly, so a disk that is not present resolves to
    // an empty string.
    for (const auto &n : disk_names())
        if (n == name) return n;
    return {};
}

int Backend::add_registration(Registration r) {
    std::lock_guard<std::mutex> g(lock_);
    // The id passed in is overwritten under the lock. Ids start at 1 and keep rising, so an
    // unregistered id is not handed out again.
    r.id = next_id_++;
    registrations_.push_back(std::move(r));
    return registrations_.back().id;
}

// Runs from the session's destructor, when weak references to it have already expired; the sweep
// of sessions_ therefore removes its entry too.
void Backend::drop_session(Session *s) {
    std::vector<std::string> released;
    {
        std::lock_guard<std::mutex> g(lock_);
        std::erase_if(registrations_, [&](const Registration &r) { return r.session == s; });
        std::erase_if(sessions_, [](const std::weak_ptr<Session> &w) { return w.expired(); });
        for (auto it = claims_.begin(); it != claims_.end();) {
            if (it->second.holder == s) {
                released.push_back(it->first);
                it = claims_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Called after the lock is released, since do_unclaim is virtual and lock_ cannot be taken
    // twice by one thread.
    for (const auto &name : released) do_unclaim(name);
}

// Answers copies so that callers can run callbacks without holding lock_, and a callback may
// itself register or unregister. Such changes count from the next lookup on.
std::vector<Backend::Registration> Backend::registrations_of(int kind) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Registration> out;
    for (const auto &r : registrations_)
        if (r.kind == kind) out.push_back(r);
    if (kind == PEEK)
        std::stable_sort(out.begin(), out.end(), [](const Registration &a, const Registration &b) {
            return a.order < b.order;
        });
    return out;
}

std::vector<std::pair<const Session *, Approval>> Backend::approval_registrations() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::pair<const Session *, Approval>> out;
    // Reverses approval_kind(): a registration of kind 5 comes out as Approval::unmount.
    for (const auto &r : registrations_)
        if (r.kind >= APPROVAL)
            out.emplace_back(r.session, static_cast<Approval>(r.kind - APPROVAL));
    return out;
}

// Asks one session at a time and stops at the first dissenter, so later sessions are not asked. A
// session that is gone or invalidated leaves the answer empty, which counts as consent.
Result Backend::ask_approval(Approval kind, const std::string &name) {
    DADisk disk(shared_from_this(), name);
    for (const auto &r : registrations_of(approval_kind(kind))) {
        Result answer;
        // Capturing answer by reference works because run_sync returns only after the callback has
        // run or was not accepted at all.
        if (auto owner = r.owner.lock()) owner->run_sync([&] { answer = r.approval_cb(disk); });
        if (answer) return answer;
    }
    return std::nullopt;
}

// An empty result means the disk is free to take: nobody held it, the holder has gone, or its
// callback agreed. The claim is copied out first because the callback runs without lock_.
Result Backend::request_release(const std::string &name) {
    Claim claim{};
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = claims_.find(name);
        if (it == claims_.end()) return std::nullopt;
        claim = it->second;
    }
    if (!claim.release) return Dissenter{kDAReturnExclusiveAccess, {}};
    Result answer;
    DADisk disk(shared_from_this(), name);
    auto holder = claim.owner.lock();
    if (!holder) return std::nullopt;
    holder->run_sync([&] { answer = claim.release(disk); });
    if (answer) return answer;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Looked up afresh because the claim may have been dropped or replaced while the callback
        // ran; only an entry still belonging to the asked holder is erased.
        auto it = claims_.find(name);
        if (it != claims_.end() && it->second.holder == claim.holder) claims_.erase(it);
    }
    do_unclaim(name);
    return std::nullopt;
}

void Backend::run_operation(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Created once and not replaced until the back end goes, which is why the pointer can be
        // used after the lock is released.
        if (!operations_) operations_ = std::make_unique<ThreadDispatcher>("diskarb ops");
    }
    // The operation thread stops only when the back end goes: a post cannot be refused.
    (void)operations_->post(std::move(work));
}

// Operations are drained first because they post their completions to the sessions. An empty
// run_sync then waits behind whatever each session's dispatcher had queued.
void Backend::settle() {
    ThreadDispatcher *ops;
    {
        std::lock_guard<std::mutex> g(lock_);
        ops = operations_.get();
    }
    if (ops) ops->drain();
    std::vector<std::weak_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Copied so that lock_ is free during the waits below; the callbacks being waited for may
        // need it.
        sessions = sessions_;
    }
    for (const auto &w : sessions)
        if (auto s = w.lock()) s->run_sync([] {});
}

// Each peek is waited for in turn before an appeared callback is posted, so peeks see the disk
// first. The appeared callbacks are only queued and may still be running when this returns.
void Backend::emit_appeared(const std::string &name) {
    // Nothing to announce once the back end is going away.
    auto self = weak_from_this().lock();
    if (!self) return;
    DADisk disk(self, name);
    for (const auto &r : registrations_of(PEEK))
        if (auto owner = r.owner.lock()) owner->run_sync([&] { r.disk_cb(disk); });
    for (const auto &r : registrations_of(APPEARED)) {
        auto cb = r.disk_cb;
        // The lambda owns copies of the callback and the disk reference, since the registration
        // list is gone by the time it runs; the disk reference also keeps the back end alive until
        // then.
        if (auto owner = r.owner.lock()) owner->post([cb, disk] { cb(disk); });
    }
    notify_change();
}

void Backend::emit_disappeared(const std::string &name) {
    // Nothing to announce once the back end is going away.
    auto self = weak_from_this().lock();
    if (!self) return;
    DADisk disk(self, name);
    {
        std::lock_guard<std::mutex> g(lock_);
        // Claims and options are kept by name, so they are cleared here lest a later disk with the
        // same name inherit them.
        claims_.erase(name);
        options_.erase(name);
    }
    for (const auto &r : registrations_of(DISAPPEARED)) {
        auto cb = r.disk_cb;
        if (auto owner = r.owner.lock()) owner->post([cb, disk] { cb(disk); });
    }
    notify_change();
}

void Backend::emit_changed(const std::string &name, const std::vector<std::string> &keys) {
    // Nothing to announce once the back end is going away.
    auto self = weak_from_this().lock();
    if (!self) return;
    DADisk disk(self, name);
    for (const auto &r : registrations_of(CHANGED)) {
        auto cb = r.keys_cb;
        if (auto owner = r.owner.lock()) owner->post([cb, disk, keys] { cb(disk, keys); });
    }
    notify_change();
}

void Backend::notify_change() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Counted under lock_, so a disk_from_uuid waiter cannot miss the change between testing
        // the counter and going to sleep.
        generation_++;
    }
    changed_.notify_all();
}

// ---- Session

std::shared_ptr<Session> Session::create(std::shared_ptr<Backend> backend) {
    if (!backend) return nullptr;
    // The constructor is private, which rules out make_shared. Shared ownership is required
    // because registrations and operations rely on weak_from_this and shared_from_this.
    auto s = std::shared_ptr<Session>(new Session(backend));
    std::lock_guard<std::mutex> g(backend->lock_);
    // Held weakly, so the back end does not keep sessions alive, while each session does keep its
    // back end.
    backend->sessions_.push_back(s);
    return s;
}

Session::Session(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

Session::~Session() {
    backend_->drop_session(this);
}

// The pointer is borrowed. The dispatcher must outlive its use here, or invalidate() must be
// called before it goes.
void Session::schedule(Dispatcher *dispatcher) {
    std::lock_guard<std::mutex> g(lock_);
    dispatcher_ = dispatcher;
}

void Session::post(std::function<void()> work) {
    std::unique_lock<std::mutex> g(lock_);
    if (closed_) return;
    if (!dispatcher_) {
        // Inline work runs unlocked so that it can call back into this session, for instance to
        // post again.
        g.unlock();
        work();
        return;
    }
    // A stopped dispatcher runs nothing more: its client has gone.
    (void)dispatcher_->post(std::move(work));
}

// If the session is closed or its dispatcher refuses the post, work does not run and the caller's
// results keep their initial values.
void Session::run_sync(const std::function<void()> &work) {
    std::unique_lock<std::mutex> g(lock_);
    if (closed_) return;
    Dispatcher *d = dispatcher_;
    // Posting to the current thread and then waiting would block forever, so work already on the
    // dispatcher runs inline.
    if (!d || d->is_current()) {
        g.unlock();
        work();
        return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    bool posted = d->post([&] {
        work();
        done.set_value();
    });
    // Released before waiting, because the posted work may itself call post(), schedule() or
    // invalidate() on this session.
    g.unlock();
    // A dispatcher runs what it accepted before it stops.
    if (posted) f.wait();
}

// Takes the two locks one after the other, not nested. Claims stay in place until the session is
// destroyed, but another claimant gets them without asking, since run_sync no longer runs the
// release callback.
void Session::invalidate() {
    {
        std::lock_guard<std::mutex> g(lock_);
        closed_ = true;
        dispatcher_ = nullptr;
    }
    std::lock_guard<std::mutex> g(backend_->lock_);
    std::erase_if(backend_->registrations_,
                  [&](const Backend::Registration &r) { return r.session == this; });
}

std::optional<DADisk> Session::disk_from_bsd_name(const std::string &name) {
    if (name.empty()) return std::nullopt;
    std::string canonical = backend_->resolve(name);
    if (canonical.empty()) return std::nullopt;
    return DADisk(backend_, canonical);
}

std::optional<DADisk> Session::disk_from_uuid(const std::string &uuid, double timeout) {
    if (uuid.empty()) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, timeout) * 1e6));
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> g(backend_->lock_);
            // Read before the scan: a disk that arrives during the scan changes the counter, and
            // the wait below then returns at once for another look.
            seen = backend_->generation_;
        }
        for (const auto &name : backend_->disk_names()) {
            auto d = backend_->describe(name);
            if (!d) continue;
            if (desc_string(*d, kDADiskDescriptionMediaUUIDKey) == uuid ||
                desc_string(*d, kDADiskDescriptionVolumeUUIDKey) == uuid)
                return DADisk(backend_, name);
        }
        std::unique_lock<std::mutex> g(backend_->lock_);
        // Tested after a scan, so a timeout of 0 still looks once, and a wait that runs out is
        // followed by one last scan.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        backend_->changed_.wait_until(g, deadline, [&] { return backend_->generation_ != seen; });
    }
}

std::optional<DADisk> Session::whole_disk(const DADisk &disk) {
    if (!disk.valid()) return std::nullopt;
    auto d = backend_->describe(disk.bsd_name());
    if (!d) return std::nullopt;
    if (desc_bool(*d, kDADiskDescriptionMediaWholeKey)) return disk;
    // Goes through the name lookup again, so a partition whose whole disk is not listed gives
    // none.
    return disk_from_bsd_name(dn_whole_disk(disk.bsd_name()));
}

std::optional<Description> Session::describe(const DADisk &disk) {
    if (!disk.valid()) return std::nullopt;
    return backend_->describe(disk.bsd_name());
}

std::vector<DADisk> Session::disks() {
    std::vector<DADisk> out;
    for (const auto &n : backend_->disk_names()) out.emplace_back(backend_, n);
    return out;
}

int Session::on_disk_appeared(DiskCallback cb) {
    return backend_->add_registration(
        {0, this, weak_from_this(), APPEARED, 0, std::move(cb), {}, {}});
}
int Session::on_disk_disappeared(DiskCallback cb) {
    return backend_->add_registration(
        {0, this, weak_from_this(), DISAPPEARED, 0, std::move(cb), {}, {}});
}
int Session::on_description_changed(KeysCallback cb) {
    return backend_->add_registration(
        {0, this, weak_from_this(), CHANGED, 0, {}, std::move(cb), {}});
}
int Session::on_disk_peek(int order, DiskCallback cb) {
    return backend_->add_registration(
        {0, this, weak_from_this(), PEEK, order, std::move(cb), {}, {}});
}
int Session::on_approval(Approval kind, ApprovalCallback cb) {
    return backend_->add_registration(
        {0, this, weak_from_this(), approval_kind(kind), 0, {}, {}, std::move(cb)});
}

void Session::unregister(int id) {
    std::lock_guard<std::mutex> g(backend_->lock_);
    std::erase_if(backend_->registrations_,
                  [&](const Backend::Registration &r) { return r.id == id && r.session == this; });
}

void Session::operate(Operation op, const DADisk &disk, std::function<Result()> act,
                      Completion done) {
    // The queued work holds this reference, so the session lives at least until its operation has
    // run.
    auto self = shared_from_this();
    backend_->run_operation([self, op, disk, act = std::move(act), done = std::move(done)] {
        Result r;
        // Checked on the operation thread and not at the call, as the disk may vanish while
        // queued. A reference from another back end also counts as not found.
        if (!disk.valid() || disk.backend() != self->backend_.get() ||
            self->backend_->resolve(disk.bsd_name()).empty()) {
            r = Dissenter{kDAReturnNotFound, {}};
        } else {
            // Rename and claim match none of these branches and go straight to the action.
            if (op == Operation::mount)
                r = self->backend_->ask_approval(Approval::mount, disk.bsd_name());
            else if (op == Operation::unmount)
                r = self->backend_->ask_approval(Approval::unmount, disk.bsd_name());
            else if (op == Operation::eject)
                r = self->backend_->ask_approval(Approval::eject, disk.bsd_name());
            if (!r) r = act();
        }
        // Posted, so the client gets its result on its own dispatcher; an invalidated session gets
        // none.
        if (done) self->post([done, disk, r] { done(disk, r); });
        self->backend_->notify_change();
    });
}

void Session::mount(const DADisk &disk, const std::string &path, uint32_t options,
                    Completion done) {
    auto b = backend_;
    std::string name = disk.bsd_name();
    operate(
        Operation::mount, disk,
        [b, name, path, options] { return b->do_mount(name, path, options); }, std::move(done));
}

void Session::unmount(const DADisk &disk, uint32_t options, Completion done) {
    auto b = backend_;
    std::string name = disk.bsd_name();
    operate(
        Operation::unmount, disk, [b, name, options] { return b->do_unmount(name, options); },
        std::move(done));
}

void Session::eject(const DADisk &disk, uint32_t options, Completion done) {
    auto b = backend_;
    std::string name = disk.bsd_name();
    operate(
        Operation::eject, disk, [b, name, options] { return b->do_eject(name, options); },
        std::move(done));
}

void Session::rename(const DADisk &disk, const std::string &new_name, uint32_t, Completion done) {
    auto b = backend_;
    std::string name = disk.bsd_name();
    operate(
        Operation::rename, disk, [b, name, new_name] { return b->do_rename(name, new_name); },
        std::move(done));
}

// If session A holds sdb1 and B claims it, A's release callback is asked first; only after consent
// does do_claim run and B become the recorded holder.
void Session::claim(const DADisk &disk, uint32_t, ApprovalCallback release, Completion done) {
    auto b = backend_;
    std::string name = disk.bsd_name();
    // A plain pointer is enough here because operate() keeps a shared reference while the action
    // runs.
    Session *self = this;
    operate(
        Operation::claim, disk,
        [b, name, self, release]() -> Result {
            Session *holder = nullptr;
            {
                std::lock_guard<std::mutex> g(b->lock_);
                auto it = b->claims_.find(name);
                if (it != b->claims_.end()) holder = it->second.holder;
            }
            // Claiming again succeeds without change, and the release callback given the first
            // time stays in force.
            if (holder == self) return std::nullopt;
            if (holder) {
                // Must run without lock_, which request_release takes itself.
                if (Result r = b->request_release(name)) return r;
            }
            // The claim is recorded only after this succeeds, so a refusal leaves no entry for
            // this session.
            if (Result r = b->do_claim(name)) return r;
            std::lock_guard<std::mutex> g(b->lock_);
            b->claims_[name] = Backend::Claim{self, self->weak_from_this(), release};
            return std::nullopt;
        },
        std::move(done));
}

void Session::unclaim(const DADisk &disk) {
    bool held = false;
    {
        std::lock_guard<std::mutex> g(backend_->lock_);
        auto it = backend_->claims_.find(disk.bsd_name());
        // Only the holder can drop a claim; for others this does nothing.
        if (it != backend_->claims_.end() && it->second.holder == this) {
            backend_->claims_.erase(it);
            held = true;
        }
    }
    if (held) backend_->do_unclaim(disk.bsd_name());
}

uint32_t Session::options(const DADisk &disk) {
    std::lock_guard<std::mutex> g(backend_->lock_);
    auto it = backend_->options_.find(disk.bsd_name());
    return it == backend_->options_.end() ? 0 : it->second;
}

bool Session::set_options(const DADisk &disk, uint32_t mask, bool on) {
    // Resolved before locking, since resolve() calls into the subclass and lock_ is not recursive.
    if (!disk.valid() || backend_->resolve(disk.bsd_name()).empty()) return false;
    std::lock_guard<std::mutex> g(backend_->lock_);
    uint32_t &v = backend_->options_[disk.bsd_name()];
    // A disk without an entry starts from 0. With v at 0b0101 and mask 0b0011, on gives 0b0111 and
    // off gives 0b0100.
    v = on ? (v | mask) : (v & ~mask);
    return true;
}

} // namespace diskarb
