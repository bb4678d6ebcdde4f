// Deleting the user's "files to delete" before an off-line run: shell-style
// patterns walked through the catalog of the unmounted volume, matches
// deleted, or on a snapshot device moved into "/tmp" under a temporary name.
#include "engine/controller/QVDiskController.h"

#include "engine/controller/volume_errors_description.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_paths.h"
#include "volume/QVVolumeHolder.h"

#include <cstdio>
#include <mutex>
#include <oniguruma.h>
#include <vector>

namespace {

// Longest name a catalog key holds, in UTF-16 units.
constexpr qsizetype kMaxNameUnits = 255;
// A wildcard against one name gives up after this many backtracking steps,
// so that a hostile pattern ("*a*a*a...") ends in bounded time.
constexpr unsigned long kMatchRetryLimit = 200000;

// A component holding one of these is compiled as a wildcard. The backslash counts as well, so
// "a\*b" also goes through the folder enumeration and there matches the name "a*b" alone.
const char kWildcardCharacters[] = "*?[]\\";

// The names of the root folder that a wildcard never collects.
bool isProtectedRootName(const QByteArray &name) {
    static const QByteArray privateFolder =
        QByteArray("\xC0\x80\xC0\x80\xC0\x80\xC0\x80", 8) + QByteArray("HFS+ Private Data");
    // Compares whole names byte for byte, case included. Only collectMatches asks, so a component
    // spelled out without a wildcard is looked up without this filter.
    return name == ".journal" || name == ".journal_info_block" || name == ".hotfiles.btree" ||
           name == privateFolder;
}

// Pairs the text shown to the user with the operation that failed, in the form setFailureInfo is
// given by the walk.
QVariantMap deleteFailureInfo(const QString &text) {
    return {{QStringLiteral("NSLocalizedDescription"), text},
            {QString::fromLatin1(kQVDCFailedOperationKey), QStringLiteral("Delete Files")}};
}

// The identifier of a folder or file record of either format, 0 otherwise.
uint32_t recordCNID(const hfs_catalog_record &record, bool *isFolder, bool *isFile) {
    *isFolder = record.recordType == kHFSPlusFolderRecord || record.recordType == kHFSFolderRecord;
    *isFile = record.recordType == kHFSPlusFileRecord || record.recordType == kHFSFileRecord;
    return (*isFolder || *isFile) ? hfs_catalog_record_cnid(&record) : 0;
}

// A compiled wildcard component; null after a compile error.
class Expression {
  public:
    // Expects a translated regular expression, not a shell pattern. Construction does not throw on
    // a bad pattern: compiled() tells the outcome and error() the library's code.
    explicit Expression(const QString &pattern) {
        static std::once_flag once;
        // The encoding is set up once per process, even when two threads build their first
        // expression together.
        std::call_once(once, [] { onig_initialize_encoding(ONIG_ENCODING_UTF8); });
        const QByteArray bytes = pattern.toUtf8();
        const auto *start = reinterpret_cast<const OnigUChar *>(bytes.constData());
        OnigErrorInfo info;
        error_ = onig_new(&regex_, start, start + bytes.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
        if (error_ != ONIG_NORMAL) {
            // The pointer is cleared after the free, so that compiled() answers false and the
            // destructor does not free it again.
            if (regex_) onig_free(regex_);
            regex_ = nullptr;
        }
        param_ = onig_new_match_param();
        if (param_) {
            // Initialising writes the library's defaults, so it has to come before the retry limit
            // is set or the limit would be lost.
            onig_initialize_match_param(param_);
            onig_set_retry_limit_in_match_of_match_param(param_, kMatchRetryLimit);
        }
    }
    ~Expression() {
        if (regex_) onig_free(regex_);
        if (param_) onig_free_match_param(param_);
    }
    // The object owns two raw library pointers; a copy would free both a second time.
    Expression(const Expression &) = delete;
    Expression &operator=(const Expression &) = delete;

    // Must be true before matches() is called, which hands both pointers to the library unchecked.
    bool compiled() const { return regex_ && param_; }
    int error() const { return error_; }
    // Matches from the name's first byte. A name that is not valid UTF-8 (a
    // damaged catalog) or that takes too long never matches.
    bool matches(const QByteArray &name) const {
        const auto *start = reinterpret_cast<const OnigUChar *>(name.constData());
        const auto *end = start + name.size();
        // The name is checked first because the matcher steps through it by UTF-8 characters and
        // relies on complete sequences.
        if (!onigenc_is_valid_mbc_string(ONIG_ENCODING_UTF8, start, end)) return false;
        // The result is the matched length or a negative code, so 0 is still a match. Reaching the
        // retry limit gives a negative code too and reads as no match.
        return onig_match_with_param(regex_, start, end, start, nullptr, ONIG_OPTION_NONE,
                                     param_) >= 0;
    }

  private:
    OnigRegex regex_ = nullptr;
    OnigMatchParam *param_ = nullptr;
    int error_ = ONIG_NORMAL;
};

// The context handed through the C callback of the enumeration. The expression is borrowed from
// the walk's stack and must outlive the enumeration.
struct Collected {
    const Expression *expression;
    // True when the enumerated folder is the root; only there are the protected names held back.
    bool inRoot;
    std::vector<QByteArray> names;
};

// Only gathers names. Deleting starts after the enumeration has returned, so the catalog is not
// changed while it is being stepped through.
int collectMatches(const char *name, const hfs_catalog_record *, void *context) {
    auto *c = static_cast<Collected *>(context);
    // A deep copy: the collected name stays valid after the callback's buffer is gone.
    const QByteArray bytes(name);
    if (c->inRoot && isProtectedRootName(bytes)) return 0;
    if (c->expression->matches(bytes)) c->names.push_back(bytes);
    return 0;
}

} // namespace

// Translates in one pass, anchored at both ends so that the whole name has to match. "*.log?"
// becomes "^.*\.log.$": the star turns into ".*", the dot is escaped, the question mark turns into
// a dot.
QString QVDiskController::regexpPatternFromGlobPattern(const QString &glob) {
    QString out = QStringLiteral("^");
    const qsizetype n = glob.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = glob[i];
        switch (c.unicode()) {
        case '$':
        case '(':
        case ')':
        case '+':
        case '.':
        case ']':
        case '^':
        case '{':
        case '|':
        case '}':
            // Characters that are plain in a shell pattern but special in a regular expression:
            // "a+b" becomes "^a\+b$". A "]" arrives here only without an opening bracket, since a
            // closed bracket expression is copied whole below.
            out += QLatin1Char('\\');
            out += c;
            break;
        case '*':
            out += QStringLiteral(".*");
            break;
        case '?':
            out += QLatin1Char('.');
            break;
        case '[': {
            // The bracket expression runs to its matching "]"; nested
            // brackets must close too, and a backslash hides what follows.
            qsizetype depth = 1, j = i + 1;
            // For "[a[b]c]" the depth goes 1, 2 at the inner "[", 1 at the first "]" and 0 at
            // index 6, where the loop stops. A backslash as the last character pushes j past n,
            // which still counts as unclosed.
            for (; j < n; ++j) {
                const QChar d = glob[j];
                if (d == QLatin1Char('\\'))
                    ++j;
                else if (d == QLatin1Char('['))
                    ++depth;
                else if (d == QLatin1Char(']') && --depth == 0)
                    break;
            }
            if (j < n) {
                // Copied unchanged, so ranges are read by the regular expression library. In
                // "x[0-9]" i is 1 and j is 5, which takes the five units "[0-9]".
                out += glob.mid(i, j - i + 1);
                // Leaves i on the closing bracket; the loop's own step then moves past it.
                i = j;
            } else {
                // Without a matching "]" the bracket stands for itself and only this one character
                // is consumed: "a[b" becomes "^a\[b$".
                out += QStringLiteral("\\[");
            }
            break;
        }
        case '\\':
            out += QLatin1Char('\\');
            // The escaped character is taken along here so that the switch does not translate it
            // again. A backslash at the very end has nothing to escape and is doubled to match
            // itself.
            if (i + 1 < n)
                out += glob[++i];
            else
                out += QLatin1Char('\\');
            break;
        default:
            out += c;
        }
    }
    out += QLatin1Char('$');
    return out;
}

// Returns a copy taken under monitor_. No value means that no deletion was asked for; an empty
// list still makes QVDCdeleteFiles send its opening and closing messages.
std::optional<QVariantList> QVDiskController::filesToDelete() const {
    std::lock_guard<std::mutex> g(monitor_);
    return filesToDelete_;
}

void QVDiskController::setFilesToDelete(std::optional<QVariantList> entries) {
    std::lock_guard<std::mutex> g(monitor_);
    filesToDelete_ = std::move(entries);
}

// Shorthand for plain patterns. They are not recursive, so a folder that matches is left in place.
void QVDiskController::setFilesToDelete(const QStringList &patterns) {
    QVariantList entries;
    for (const QString &pattern : patterns)
        entries.push_back(QVariantMap{{QStringLiteral("filename"), pattern},
                                      {QStringLiteral("recursive"), false}});
    // The explicit optional selects the overload that stores the list. An empty list of patterns
    // is stored as an empty list, not as no value.
    setFilesToDelete(std::optional<QVariantList>(entries));
}

bool QVDiskController::diskIsSnapshotDevice() {
    JTDiskPtr d = disk();
    return d && d->isSnapshotDevice();
}

// Works on its own copy of the entries, in order, and stops at the first that fails. What earlier
// entries deleted stays deleted.
bool QVDiskController::QVDCdeleteFiles() {
    const std::optional<QVariantList> entries = filesToDelete();
    if (!entries) return true;
    QVDiskControllerDelegate *d = currentDelegate();
    if (d) d->diskControllerWillDeleteFiles(this);
    const qsizetype n = entries->size();
    for (qsizetype i = 0; i < n; ++i) {
        // The delegate is fetched again before each message, as it may have changed or gone while
        // files were being deleted.
        d = currentDelegate();
        // A whole percentage sent before the entry is handled: three entries give 0, 33 and 66.
        // The division is safe from zero because the loop does not run for an empty list.
        if (d) d->diskControllerProgress(this, double(i * 100 / n));
        const QVariantMap entry = entries->at(i).toMap();
        if (!deleteFilesMatchingPatternRecursive(
                entry.value(QStringLiteral("filename")).toString(),
                entry.value(QStringLiteral("recursive")).toBool())) {
            // Tells the delegate but leaves weFailed_ alone; defragment() sets that through its
            // failedStep, unless the job is stale.
            d = currentDelegate();
            if (d) d->diskControllerFailedToDeleteFiles(this);
            return false;
        }
    }
    d = currentDelegate();
    if (d) d->diskControllerDidDeleteFiles(this);
    return true;
}

// Starts at the root folder, with wildcards allowed from the first component on.
bool QVDiskController::deleteFilesMatchingPatternRecursive(const QString &pattern, bool recursive) {
    return deleteFilesMatchingPatternParentFolderRecursiveFirstChunkIsNotPattern(
        pattern, kHFSRootFolderID, recursive, false);
}

bool QVDiskController::deleteFilesMatchingPatternParentFolderRecursiveFirstChunkIsNotPattern(
    const QString &pattern, uint32_t parentFolder, bool recursive, bool firstChunkIsNotPattern) {
    // The borrow lasts for the whole walk, so the recursion can pass the raw volume pointer along.
    QVHFSVolumeBorrow volume(volumeHolder_.get());
    if (!volume) return false;
    return deleteFilesWalk(volume.get(), pattern, parentFolder, recursive, firstChunkIsNotPattern,
                           0);
}

bool QVDiskController::deleteFilesWalk(HFSVolume *volume, const QString &pattern, uint32_t folder,
                                       bool recursive, bool firstChunkIsNotPattern,
                                       unsigned depth) {
    // Bounds the recursion when a damaged catalog makes folders contain each other.
    if (depth > HFS_MAX_FOLDER_DEPTH) {
        setFailureError(volumeInconsistentError());
        return false;
    }
    // 0 means delete in place; any other value is the folder that matches are moved into.
    uint32_t destination = 0;
    if (diskIsSnapshotDevice()) {
        destination = lookUpCNIDForPath(volume, "/tmp");
        if (destination == 0) return false;
    }
    uint32_t current = folder;
    // A name that came from the catalog is taken as it is: a file really called "a*b" must not be
    // expanded into a second wildcard.
    bool literalOnly = firstChunkIsNotPattern;
    qsizetype at = 0;
    const qsizetype n = pattern.size();
    for (;;) {
        // Stopping at the destination keeps entries already moved there from being found and moved
        // again.
        if ((destination && current == destination) || at >= n) return true;
        // Steps over the separator. A pattern that ends in "/" finishes here with nothing deleted,
        // the folder before it included.
        if (pattern[at] == QLatin1Char('/') && ++at >= n) return true;
        qsizetype slash = pattern.indexOf(QLatin1Char('/'), at);
        if (slash <= at) slash = n;
        const QString component = pattern.mid(at, slash - at);
        const QString rest = pattern.mid(slash);
        at = slash;

        bool wildcard = false;
        for (const char *w = kWildcardCharacters; *w && !literalOnly; ++w)
            wildcard = wildcard || component.contains(QLatin1Char(*w));
        if (wildcard) {
            const QString regexp = regexpPatternFromGlobPattern(component);
            Expression expression(regexp);
            if (!expression.compiled()) {
                error("Bad regexp \"%s\"; error %d", qUtf8Printable(regexp), expression.error());
                // A pattern that does not compile is logged and skipped; the other entries still
                // get their turn.
                return true;
            }
            Collected collected{&expression, current == kHFSRootFolderID, {}};
            if (hfs_catalog_enumerate_folder_content(volume, current, collectMatches, &collected) <
                0) {
                setFailureInfo(deleteFailureInfo(
                    QStringLiteral("Unable to enumerate files in folder with CNID %1; HFS "
                                   "errors:\n\n%2")
                        .arg(current)
                        .arg(volume_errors_description())));
                return false;
            }
            // Each name is walked in this same folder as a literal first component, followed by
            // what is left of the pattern. The first failure ends the loop.
            for (const QByteArray &name : collected.names) {
                // A name never holds "/" here: the catalog shows it as ":".
                if (!deleteFilesWalk(volume, QString::fromUtf8(name) + rest, current, recursive,
                                     true, depth + 1))
                    return false;
            }
            return true;
        }

        // No catalog name is longer than this, so nothing can match.
        if (component.size() > kMaxNameUnits) return true;
        const QByteArray name = component.toUtf8();
        hfs_catalog_record record;
        // A failed lookup counts as no match, which is no error for a pattern.
        if (hfs_catalog_get_record(volume, current, name.constData(), &record, true) < 0)
            return true;
        bool isFolder = false, isFile = false;
        const uint32_t cnid = recordCNID(record, &isFolder, &isFile);
        if (at < n) {
            // A file has no contents to look into.
            if (!isFolder) return true;
            current = cnid;
            // Only the first component was a catalog name; the rest comes from the user's pattern
            // and may hold wildcards.
            literalOnly = false;
            // Literal descents count like recursive calls, so the limit applies to the real folder
            // depth whichever way it was reached.
            ++depth;
            if (depth > HFS_MAX_FOLDER_DEPTH) {
                setFailureError(volumeInconsistentError());
                return false;
            }
            continue;
        }
        if (isFolder) {
            if (!recursive) return true;
            // On a snapshot device the folder is moved in one rename with everything in it, and
            // its contents are not walked.
            if (destination) return moveAsideToFolder(volume, name, cnid, current, destination);
            // The contents go first, through a fresh "*" with recursion on, because hfs_rmdir is
            // meant for an empty folder. If this fails, each enclosing folder being emptied
            // reports in turn on the way out.
            if (!deleteFilesWalk(volume, QStringLiteral("*"), cnid, true, false, depth + 1)) {
                setFailureInfo(deleteFailureInfo(
                    QStringLiteral("Unable to empty the folder %1 (CNID %2) for deletion.  HFS "
                                   "errors:\n\n%3")
                        .arg(component)
                        .arg(cnid)
                        .arg(volume_errors_description())));
                return false;
            }
            if (hfs_rmdir(volume, current, name.constData()) < 0) {
                setFailureError(errorFromHFSErrorWithFileID(cnid));
                return false;
            }
            return true;
        }
        if (isFile) {
            if (destination) return moveAsideToFolder(volume, name, cnid, current, destination);
            if (hfs_delete_file(volume, current, name.constData()) < 0) {
                setFailureError(errorFromHFSErrorWithFileID(cnid));
                return false;
            }
            return true;
        }
        // Reached by a record that is neither folder nor file, which is left alone.
        return true;
    }
}

// Renames the entry into the destination under a name made of its identifier and a try number:
// identifier 57 is tried as "57-0", then "57-1" while the name before is taken. The identifier
// keeps two different entries from competing for one name.
bool QVDiskController::moveAsideToFolder(HFSVolume *volume, const QByteArray &name, uint32_t cnid,
                                         uint32_t folder, uint32_t destination) {
    for (unsigned n = 0; n < 16; ++n) {
        // Wide enough: 23 characters of text, at most 10 digits, a dash, 2 digits and the end mark
        // make 37.
        char newName[64];
        snprintf(newName, sizeof newName, "Korvane Temporary File %u-%u", cnid, n);
        if (hfs_rename(volume, folder, name.constData(), destination, newName) == 0) return true;
        switch (hfs_error_code()) {
        case HFS_ERR_CATALOG_EXISTS:
            continue;
        // Moves that the catalog cannot make leave the entry where it is and do not fail the job.
        case HFS_ERR_RENAME_INTO_ITSELF:
        case HFS_ERR_RENAME_HARD_LINK:
            return true;
        default:
            setFailureError(errorFromHFSErrorWithFileID(cnid));
            return false;
        }
    }
    return true;
}
