/*
 * Joins a main controller to a real job controller and lets it read image files as if they were
 * disks. readImage attaches an image to the in-process back end, notes its path under the raw
 * device name, and runs a read job; the controller then answers opens of that name with the file.
 * Meanwhile the recorder stands in for the block map and keeps each reported call with its thread.
 * The fixture's teardown undoes this in a fixed order, because the back end outlives it.
 */
#include "ProgressTestSupport.h"

#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "platform/diskarb/memory_backend.h"

#include <QLocale>

#include <fcntl.h>
#include <unistd.h>

namespace apptest {

// An unknown name gives nullopt, while a known name whose open fails gives the -1 of ::open.
std::optional<int> ImageController::openFileDescriptorForDiskControllerWithNameForWriting(
    QVDiskController *, const QString &name, bool writing) {
    const auto it = devices.find(name);
    if (it == devices.end()) return std::nullopt;
    return ::open(it->second.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

// Calls may come from a job's thread as well as the main one, hence the lock; the thread stored is
// the caller's.
void BlockMapRecorder::add(const std::string &name, uint64_t a, uint64_t b) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({name, a, b, std::this_thread::get_id()});
}

std::vector<BlockMapCall> BlockMapRecorder::calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

std::vector<BlockMapCall> BlockMapRecorder::named(const std::string &name) const {
    std::vector<BlockMapCall> out;
    // Filters the copy made by calls(), which takes the lock itself; holding it here too would
    // lock a non-recursive mutex twice.
    for (const BlockMapCall &call : calls())
        if (call.name == name) out.push_back(call);
    return out;
}

void BlockMapRecorder::clear() {
    std::lock_guard<std::mutex> g(lock_);
    calls_.clear();
}

// The handlers keep a pointer to this recorder, so it must live as long as the controller can call
// them.
void BlockMapRecorder::attach(QVMainController &c) {
    QVMainController::QVBlockMapCalls &m = c.blockMap;
    m.drawExtent = [this](uint64_t start, uint64_t count) { add("drawExtent", start, count); };
    m.redrawAll = [this] { add("redrawAll"); };
    m.updateDiskView = [this] { add("updateDiskView"); };
    m.setDiskSizeAndBitmap = [this](uint32_t blocks, tree_bitmap *) {
        add("setDiskSizeAndBitmap", blocks);
    };
    m.setExtentMap = [this](std::shared_ptr<QVHFSExtentMap> map) {
        add("setExtentMap", map != nullptr);
    };
    // Stored in whole milliseconds, so a delay of 0.25 seconds is recorded as 250.
    m.setUpdateDelay = [this](double seconds) { add("setUpdateDelay", uint64_t(seconds * 1000)); };
    m.setReadWritePointersShown = [this](bool shown) { add("setReadWritePointersShown", shown); };
    m.setReadPointer = [this](uint32_t block) { add("setReadPointer", block); };
    m.setWritePointer = [this](uint32_t block) { add("setWritePointer", block); };
    // Not recorded: it only answers with `showsBlocks`, which a test sets to choose whether a
    // block counts as visible.
    m.showsBlock = [this](uint32_t) { return showsBlocks; };
    m.scrollToBlock = [this](uint32_t block) { add("scrollToBlock", block); };
    m.selectCNID = [this](uint32_t cnid) { add("selectCNID", cnid); };
    m.deselectCNID = [this](uint32_t cnid) { add("deselectCNID", cnid); };
    m.deselectAll = [this] { add("deselectAll"); };
}

ProgressFixture::ProgressFixture() : env(folder.path()) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QVMainController::initialize();
    controller = std::make_unique<ImageController>();
    controller->awakeFromNib();
    auto job = std::make_unique<engine_test::JobController>();
    // The raw pointer is taken before ownership moves to the controller, and is valid only while
    // the controller keeps the job.
    job_ = job.get();
    job->setClassifier(engine_test::nameOnlyClassSet());
    job->setDelegate(controller.get());
    controller->diskController = std::move(job);
    blockMap.attach(*controller);
}

// The disk is closed and queued messages are run while the controller still exists to receive
// them.
ProgressFixture::~ProgressFixture() {
    if (!disk_.isEmpty()) job_->closeDisk(disk_);
    drainMain();
    // Must be explicit: `blockMap` is declared after `controller` and would otherwise be destroyed
    // first, under handlers that still point to it.
    controller.reset();
    // The back end is the process's: later tests list its disks.
    if (!disk_.isEmpty()) {
        diskBackend()->remove_disk(disk_.toStdString());
        diskBackend()->settle();
    }
    QLocale::setDefault(QLocale::c());
}

QString ProgressFixture::readImage(const std::string &path) {
    disk_ = QString::fromStdString(diskBackend()->attach_image(path));
    // The path has to be known before the read starts, since the job opens the device by this
    // name.
    if (JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(disk_))
        controller->devices[disk->rawDiskDeviceName()] = path;
    // The count is taken before the job starts, so a job finished earlier on the same fixture
    // cannot end the wait.
    const int before = job_->jobsDone.load();
    engine_test::runRead(*job_, disk_);
    runMainUntil([&] { return job_->jobsDone.load() > before; });
    drainMain();
    return disk_;
}

} // namespace apptest
