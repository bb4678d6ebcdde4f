/*
 * Swaps a started controller's disk and authorisation controllers for recording ones, which the
 * controller owns while dc and auth merely point at them. A restart replaces all of these objects,
 * so pointers taken before it must not be used. Disks added by name stay in the back end across
 * restarts and go with the fixture.
 */
#include "RunTestSupport.h"

#include "ProgressTestSupport.h"
#include "platform/diskarb/memory_backend.h"

#include <algorithm>

namespace apptest {

RunFixture::RunFixture() : env(folder.path()) {
    start();
}

void RunFixture::start() {
    drainMain();
    // Plain assignment would keep the old controller alive while the new one is built.
    controller.reset();
    QVMainController::initialize();
    controller = std::make_unique<QVMainController>();
    controller->awakeFromNib();
    auto recording = std::make_unique<RecordingDiskController>();
    dc = recording.get();
    recording->setDelegate(controller.get());
    controller->diskController = std::move(recording);
    auto answering = std::make_unique<AnsweringAuthorisation>();
    auth = answering.get();
    controller->authController = std::move(answering);
    useEngine(true);
}

RunFixture::~RunFixture() {
    drainMain();
    controller.reset();
    for (auto it = added.rbegin(); it != added.rend(); ++it) diskBackend()->remove_disk(*it);
    diskBackend()->settle();
}

JTDiskPtr RunFixture::selectDisk(const std::string &name, diskarb::Description description) {
    // A name already added keeps its first description.
    if (std::find(added.begin(), added.end(), name) == added.end()) {
        diskBackend()->add_disk(name, std::move(description));
        added.push_back(name);
        diskBackend()->settle();
    }
    JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
    controller->selectedDisk = disk;
    return disk;
}

void RunFixture::useEngine(bool offline) {
    engine = std::make_shared<ModeEngine>(dc, offline);
    dc->setDefragmenter(engine);
}

} // namespace apptest
