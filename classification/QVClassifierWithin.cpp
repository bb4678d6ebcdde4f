// The "within" tests of the classifier: whether a folder lies below a test's
// folder, learnt from the folder tree while it is built, and chains of such
// tests answered by one lookup.
#include "classification/QVClassifier.h"

#include "volume/JTFolderTree.h"

#include <algorithm>

namespace {

// Deeper than any path of a volume: a longer walk is a parent cycle.
constexpr int kMaxFolderDepth = 4096;

void folderTreeCallback(JTFolderTree *, uint32_t parent, uint32_t child, void *context) {
    static_cast<QVClassifierWithin *>(context)->folderAdded(parent, child);
}

void withinRunCallback(JTFolderTree *, uint32_t parent, uint32_t child, void *context) {
    static_cast<QVClassifierWithinRun *>(context)->folderAdded(parent, child);
}

} // namespace

// --- within tests ---

QVClassifierWithin::QVClassifierWithin(uint32_t cnid, std::shared_ptr<JTFolderTree> tree)
    : cnid_(cnid), tree_(std::move(tree)) {
    subFolders_.push_back(cnid_);
    known_.insert(cnid_);
    tree_->addCallbackContext(folderTreeCallback, this);
}

QVClassifierWithin::~QVClassifierWithin() {
    tree_->removeCallbackWithContext(this);
}

bool QVClassifierWithin::below(uint32_t folder, std::vector<uint32_t> *passed) {
    for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
        if (folder == cnid_) return true;
        if (folder <= 2) return false;
        if (passed) passed->push_back(folder);
        folder = tree_->parentOf(folder);
    }
    return false;
}

void QVClassifierWithin::folderAdded(uint32_t parent, uint32_t child) {
    if (parent == 0 && child == 0) {
        // The scan is over: from now on the sorted list answers. The tree
        // stays until this test goes (it is calling us right now).
        std::sort(subFolders_.begin(), subFolders_.end());
        subFolders_.erase(std::unique(subFolders_.begin(), subFolders_.end()), subFolders_.end());
        known_ = {};
        outside_ = {};
        passed_ = {};
        complete_.store(true, std::memory_order_release);
        return;
    }
    if (isComplete()) return;
    std::vector<uint32_t> passed;
    if (below(parent, &passed)) {
        passed.push_back(child);
        addBelow(passed);
    }
}

void QVClassifierWithin::addBelow(const std::vector<uint32_t> &folders) {
    for (uint32_t folder : folders)
        if (known_.insert(folder).second) subFolders_.push_back(folder);
}

bool QVClassifierWithin::containsAfresh(uint32_t parent) {
    if (isComplete()) return std::binary_search(subFolders_.begin(), subFolders_.end(), parent);
    lastAnswer_ = walkContains(parent);
    lastParent_ = parent;
    return lastAnswer_;
}

bool QVClassifierWithin::walkContains(uint32_t parent) {
    // The walk runs on the thread that builds the tree; the folders it
    // passes on the way to the test's folder are below it too (they may have
    // been stored by a lookup, which calls no callback).
    if (known_.count(parent)) return true;
    if (outside_.count(parent)) return false;
    passed_.clear();
    if (!below(parent, &passed_)) {
        // A link stored later cannot move a folder: links are never changed.
        outside_.insert(passed_.begin(), passed_.end());
        return false;
    }
    addBelow(passed_);
    return true;
}

// --- chains of within tests ---

QVClassifierWithinRun::QVClassifierWithinRun(std::vector<QVClassifierWithin *> tests,
                                             std::vector<int32_t> targets,
                                             std::shared_ptr<JTFolderTree> tree)
    : tests_(std::move(tests)), targets_(std::move(targets)), tree_(std::move(tree)) {
    tree_->addCallbackContext(withinRunCallback, this);
}

QVClassifierWithinRun::~QVClassifierWithinRun() {
    tree_->removeCallbackWithContext(this);
}

void QVClassifierWithinRun::folderAdded(uint32_t parent, uint32_t child) {
    if (parent != 0 || child != 0) return;
    // Registered after its tests, so called before them: their folders are
    // all known but not yet sorted. The first test to name a folder wins.
    std::vector<std::pair<uint32_t, int>> all;
    for (size_t i = 0; i < tests_.size(); ++i)
        for (uint32_t folder : tests_[i]->subFolders()) all.emplace_back(folder, int(i));
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end(),
                          [](const auto &a, const auto &b) { return a.first == b.first; }),
              all.end());
    firstTest_ = std::move(all);
    complete_.store(true, std::memory_order_release);
}

int QVClassifierWithinRun::walk(uint32_t parent) {
    for (size_t i = 0; i < tests_.size(); ++i)
        if (tests_[i]->contains(parent)) return int(i);
    return -1;
}

int QVClassifierWithinRun::lookUp(uint32_t parent) const {
    auto it = std::lower_bound(firstTest_.begin(), firstTest_.end(), parent,
                               [](const auto &entry, uint32_t key) { return entry.first < key; });
    return it != firstTest_.end() && it->first == parent ? it->second : -1;
}
