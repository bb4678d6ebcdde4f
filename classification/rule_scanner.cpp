/*
 * Cuts rule files, each read whole into memory, into tokens, one for each call of next(). Includes
 * are settled in here: the current input goes on a stack, the included file takes its place, and
 * at its end the stacked one is resumed, so the parser sees a single stream. At the end of an
 * outermost file the engine is asked whether more is to come. Errors go to the engine, and a bad
 * token reaches the parser as TOK_ERROR.
 */
#include "rule_scanner.h"

#include "JTApp/JTBundle.h"
#include "classification/QVClassificationEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Keyword {
    const char *text;
    int length;
    int token;
};

#define KW(text, token)                                                                            \
    { text, int(sizeof(text) - 1), token }
// Each text must begin with a letter from a to z, which KeywordIndex uses as its index. Texts are
// compared byte by byte, so "don't optimize" needs exactly one space, and capitals do not match.
const Keyword keywords[] = {
    KW("all", TOK_ALL),
    KW("display", TOK_DISPLAY),
    KW("class", TOK_CLASS),
    KW("match", TOK_MATCH_KW),
    KW("name", TOK_NAME),
    KW("id", TOK_ID),
    KW("size", TOK_SIZE),
    KW("creator", TOK_CREATOR),
    KW("type", TOK_TYPE),
    KW("sort", TOK_SORT),
    KW("on", TOK_ON),
    KW("content", TOK_CONTENT),
    KW("attribute", TOK_ATTRIBUTE),
    KW("modification", TOK_MODIFICATION),
    KW("access", TOK_ACCESS),
    KW("creation", TOK_CREATION),
    KW("backup", TOK_BACKUP),
    KW("date", TOK_DATE),
    KW("priority", TOK_PRIORITY),
    KW("owner", TOK_OWNER),
    KW("group", TOK_GROUP),
    KW("mode", TOK_MODE),
    KW("admin", TOK_ADMIN),
    KW("flags", TOK_FLAGS),
    KW("resource", TOK_RESOURCE),
    KW("data", TOK_DATA),
    KW("fork", TOK_FORK),
    KW("locked", TOK_LOCKED),
    KW("special", TOK_SPECIAL),
    KW("containing", TOK_CONTAINING),
    KW("folder", TOK_FOLDER),
    KW("where", TOK_WHERE),
    KW("files", TOK_FILES),
    KW("is", TOK_IS),
    KW("isn't", TOK_ISNT),
    KW("within", TOK_WITHIN),
    KW("fragmented", TOK_FRAGMENTED),
    KW("journal", TOK_JOURNAL),
    KW("information", TOK_INFORMATION),
    KW("block", TOK_BLOCK),
    KW("catalog", TOK_CATALOG),
    KW("file", TOK_FILE),
    KW("attributes", TOK_ATTRIBUTES),
    KW("startup", TOK_STARTUP),
    KW("extents", TOK_EXTENTS),
    KW("allocation", TOK_ALLOCATION),
    KW("bad", TOK_BAD),
    KW("order", TOK_ORDER),
    KW("color", TOK_COLOUR),
    KW("colour", TOK_COLOUR),
    KW("alternate", TOK_ALTERNATE),
    KW("volume", TOK_VOLUME),
    KW("header", TOK_HEADER),
    KW("pre", TOK_PRE),
    KW("post", TOK_POST),
    KW("command", TOK_COMMAND),
    KW("don't optimize", TOK_DONT_OPTIMISE),
    KW("don't optimise", TOK_DONT_OPTIMISE),
    KW("include", TOK_INCLUDE),
    KW("or", TOK_OR),
    KW("and", TOK_AND),
    KW("not", TOK_NOT),
};
#undef KW

// Keywords by first letter, so a word is matched against a handful only.
struct KeywordIndex {
    std::vector<const Keyword *> byLetter[26];
    KeywordIndex() {
        for (const Keyword &k : keywords) byLetter[k.text[0] - 'a'].push_back(&k);
    }
};
const KeywordIndex keywordIndex;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Digits of TEXT in BASE into a signed 64-bit value; false when a digit does
// not belong to the base, there are none, or the value does not fit.
bool convert(const char *text, qsizetype length, int base, int64_t *value) {
    if (length == 0) return false;
    uint64_t v = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const int d = hexValue(text[i]);
        if (d < 0 || d >= base) return false;
        // Tested before multiplying, so v cannot wrap. In base 10, 9223372036854775807 just
        // passes: before its last digit v is 922337203685477580, which equals the limit for 7,
        // while a last digit of 8 lowers the limit by one.
        if (v > (uint64_t(INT64_MAX) - uint64_t(d)) / uint64_t(base)) return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    *value = int64_t(v);
    return true;
}

// Reads a whole regular file; false with errno.
bool readRuleFile(const QString &path, QByteArray *data, int *error) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder, a device or a pipe is no rule file (and a pipe or a
        // device could be read for ever).
        *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return false;
    }
    QByteArray bytes;
    bytes.resize(qsizetype(st.st_size));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break; // the file shrank
        done += n;
    }
    ::close(fd);
    bytes.truncate(done);
    *data = std::move(bytes);
    return true;
}

// One UTF-8 sequence at P (before END): its code point and length, or 0 when
// the bytes there are not valid UTF-8.
int decodeUtf8(const unsigned char *p, const unsigned char *end, char32_t *out) {
    const unsigned char c = p[0];
    int length;
    char32_t cp;
    // Bounds for the second byte alone; the later ones take 80 to BF. They shut out longer forms
    // of small values and values past 10FFFF: E0 9F BF would be 7FF, which fits two bytes, and F4
    // 90 80 80 would be 110000.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
        *out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0F;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (end - p < length) return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char b = p[i];
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
        // Each following byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233.
        cp = (cp << 6) | (b & 0x3F);
    }
    *out = cp;
    return length;
}

void appendCodePoint(QString &out, char32_t cp) {
    if (cp < 0x10000) {
        out.append(QChar(char16_t(cp)));
    } else {
        // QString holds UTF-16, so 1F600 goes in as the pair D83D DE00.
        out.append(QChar::highSurrogate(cp));
        out.append(QChar::lowSurrogate(cp));
    }
}

QString &includeFolder() {
    static QString folder;
    return folder;
}

bool insideIncludeFolder(const QString &path) {
    const QString &folder = includeFolder();
    if (folder.isEmpty()) return true;
    // Links and ".." are resolved first, so a link is judged by where it leads.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // A missing file has no canonical path; it passes here so that opening it reports the true
    // error. The added slash keeps /rules2/a from counting as inside /rules.
    return canonical.isEmpty() || canonical.startsWith(folder + QLatin1Char('/'));
}

} // namespace

void RuleScanner::confineIncludesTo(const QString &folder) {
    includeFolder() = folder.isEmpty() ? QString() : QFileInfo(folder).canonicalFilePath();
}

bool RuleScanner::openFile(const QString &path, int *error) {
    QByteArray data;
    if (!readRuleFile(path, &data, error)) return false;
    input_.path = path;
    input_.line = 1;
    input_.data = std::move(data);
    input_.pos = 0;
    pendingNewline_ = false;
    return true;
}

void RuleScanner::reset() {
    includeStack_.clear();
    includeInProgress_ = false;
}

void RuleScanner::error(const char *message) {
    engine_->parseError(message);
}

int RuleScanner::lineEndLength(qsizetype at) const {
    const QByteArray &d = input_.data;
    if (at >= d.size()) return 0;
    if (d[at] == '\n') return 1;
    if (d[at] == '\r') return (at + 1 < d.size() && d[at + 1] == '\n') ? 2 : 1;
    return 0;
}

// For line ends inside comments and strings, which give no token; the others are counted by
// pendingNewline_ in next().
void RuleScanner::newLine(qsizetype length) {
    input_.pos += length;
    ++input_.line;
}

bool RuleScanner::skipBlanksAndComments() {
    const QByteArray &d = input_.data;
    const qsizetype size = d.size();
    for (;;) {
        if (input_.pos >= size) return false;
        const char c = d[input_.pos];
        if (c == ' ' || c == '\t' || c == '\f') {
            ++input_.pos;
        } else if (c == '/' && input_.pos + 1 < size && d[input_.pos + 1] == '/') {
            // Stops before the line end, which still becomes a token and ends the statement.
            while (input_.pos < size && d[input_.pos] != '\n' && d[input_.pos] != '\r')
                ++input_.pos;
        } else if (c == '/' && input_.pos + 1 < size && d[input_.pos + 1] == '*') {
            // Steps over both characters, so that the star that opens the comment cannot also
            // close it when a slash follows.
            input_.pos += 2;
            for (;;) {
                if (input_.pos >= size) return false; // runs to the end of the file
                if (const int n = lineEndLength(input_.pos)) {
                    // Counted but not returned, so a statement can run on across a block comment
                    // of several lines.
                    newLine(n);
                } else if (d[input_.pos] == '*' && input_.pos + 1 < size &&
                           d[input_.pos + 1] == '/') {
                    input_.pos += 2;
                    break;
                } else {
                    ++input_.pos;
                }
            }
        } else {
            return true;
        }
    }
}

// At the end of the current file: true when the input has ended.
bool RuleScanner::endOfFile() {
    // The end of a file included by the built-in rules only returns to its
    // includer: the switch to the chosen file waits for the end of the
    // outermost built-in file.
    const bool nested = !includeStack_.empty();
    // False from doneParsing() makes next() scan input_ again at once, so it must hold further
    // text by then. When it returns true, a nested file gives way to its includer and an outermost
    // one ends the input.
    if (!(nested && engine_->readingBuiltins()) && !engine_->doneParsing()) return false;
    if (!nested) return true;
    // Brings back path, line and position together, so scanning resumes just after the name of the
    // include.
    input_ = std::move(includeStack_.back());
    includeStack_.pop_back();
    return false;
}

// Takes the longest keyword that begins here: "files" wins over "file". No word end is needed, so
// "classes" gives the class keyword and then two plain characters. *length is not set when the
// first character is no small letter.
int RuleScanner::keywordAt(qsizetype *length) const {
    const char *p = input_.data.constData() + input_.pos;
    const qsizetype left = input_.data.size() - input_.pos;
    const int letter = p[0] - 'a';
    if (letter < 0 || letter >= 26) return -1;
    int best = -1;
    int bestLength = 0;
    for (const Keyword *k : keywordIndex.byLetter[letter]) {
        if (k->length > bestLength && k->length <= left && memcmp(p, k->text, k->length) == 0) {
            best = k->token;
            bestLength = k->length;
        }
    }
    *length = bestLength;
    return best;
}

// A minus sign is not part of a number; it comes as a character of its own, so values run from 0
// up.
void RuleScanner::scanNumber(RuleToken &token) {
    const QByteArray &d = input_.data;
    const char *start = d.constData() + input_.pos;
    const qsizetype size = d.size();
    qsizetype end = input_.pos;
    int base = 10;
    const char *digits = start;
    const char *message = "bad decimal constant";
    if (d[end] == '0' && end + 1 < size && (d[end + 1] == 'x' || d[end + 1] == 'b')) {
        // The prefix and the whole alphanumeric run after it, so that "0x1g"
        // is one bad constant rather than a number and a stray letter.
        const bool hex = d[end + 1] == 'x';
        // A digit outside the base fails in convert, so 0b12 is one bad binary constant, and 0x
        // with nothing after it fails for want of digits.
        base = hex ? 16 : 2;
        message = hex ? "bad hexadecimal constant" : "bad binary constant";
        end += 2;
        digits = start + 2;
        while (end < size && isAlnum(d[end])) ++end;
    } else {
        while (end < size && d[end] >= '0' && d[end] <= '9') ++end;
        if (d[input_.pos] == '0' && end - input_.pos > 1) {
            // Octal unless a digit says otherwise: 017 is 15, 018 is 18.
            bool octal = true;
            for (qsizetype i = input_.pos + 1; i < end; ++i) octal = octal && d[i] <= '7';
            if (octal) {
                base = 8;
                message = "bad octal constant";
                digits = start + 1;
            }
        }
    }
    // Counted from digits, not from the start of the token: 017 leaves the two digits 17, which
    // give 1 * 8 + 7 = 15.
    const qsizetype digitCount = end - (digits - d.constData());
    input_.pos = end;
    if (convert(digits, digitCount, base, &token.number)) {
        token.kind = TOK_NUMBER;
    } else {
        error(message);
        token.kind = TOK_ERROR;
    }
}

// Starts after the opening quote and appends to out. False means the error is already reported and
// the line end, if any, is still to be read.
bool RuleScanner::scanString(QString &out) {
    const QByteArray &d = input_.data;
    const qsizetype size = d.size();
    const auto *bytes = reinterpret_cast<const unsigned char *>(d.constData());
    // A run of bytes that are not UTF-8 puts the marker into the text once, not once a byte.
    bool inBadRun = false;
    for (;;) {
        if (input_.pos >= size || d[input_.pos] == '\n' || d[input_.pos] == '\r') {
            // The line end stays for the grammar.
            error("unterminated string constant");
            return false;
        }
        const char c = d[input_.pos];
        if (c == '"') {
            ++input_.pos;
            return true;
        }
        if (c == '\\') {
            inBadRun = false;
            ++input_.pos;
            if (input_.pos >= size) {
                error("unterminated string constant");
                return false;
            }
            const char e = d[input_.pos];
            if (const int n = lineEndLength(input_.pos)) {
                // A backslash at the line end carries the string on to the next line, with one
                // newline in the text even for CR LF.
                out.append(QLatin1Char('\n'));
                newLine(n);
                continue;
            }
            const char *simple = strchr("ntrbf", e);
            // strchr also finds the terminating zero, so a zero byte is turned away first; its
            // index 5 would lie past the end of values.
            if (e != 0 && simple) {
                static const char values[] = {'\n', '\t', '\r', '\b', '\f'};
                out.append(QLatin1Char(values[simple - "ntrbf"]));
                ++input_.pos;
                continue;
            }
            // Takes as many digits as follow: \x41 is A, but \x41b is the single unit 041B.
            if ((e >= '0' && e <= '7') || e == 'x') {
                const bool hex = e == 'x';
                qsizetype end = input_.pos + (hex ? 1 : 0);
                const qsizetype first = end;
                while (end < size &&
                       (hex ? hexValue(d[end]) >= 0 : (d[end] >= '0' && d[end] <= '7')))
                    ++end;
                int64_t value = 0;
                input_.pos = end;
                // Each value is one UTF-16 code unit.
                if (!convert(d.constData() + first, end - first, hex ? 16 : 8, &value) ||
                    value > 0xFFFF) {
                    error(hex ? "bad hexadecimal escape sequence" : "bad octal escape sequence");
                    continue;
                }
                out.append(QChar(char16_t(value)));
                continue;
            }
            // Any other character stands for itself (a backslash, a quote).
        }
        char32_t cp;
        // After a backslash the character is read here without passing the quote test, which is
        // how an escaped quote gets into the text.
        const int n = decodeUtf8(bytes + input_.pos, bytes + size, &cp);
        if (n == 0) {
            if (!inBadRun) out.append(QLatin1String("<bad UTF8>"));
            inBadRun = true;
            ++input_.pos;
            continue;
        }
        inBadRun = false;
        appendCodePoint(out, cp);
        input_.pos += n;
    }
}

// True means token holds an error for the parser. False sends next() back to input_, which is now
// the included file if that could be read.
bool RuleScanner::scanInclude(RuleToken &token) {
    // Whatever stands between the keyword and the quoted name is ignored (a
    // line end too, which counts no line).
    includeInProgress_ = true;
    const QByteArray &d = input_.data;
    while (input_.pos < d.size() && d[input_.pos] != '"') ++input_.pos;
    if (input_.pos >= d.size()) {
        includeInProgress_ = false;
        return false;
    }
    ++input_.pos;
    QString name;
    const bool terminated = scanString(name);
    includeInProgress_ = false;
    if (!terminated) {
        token.kind = TOK_ERROR;
        return true;
    }
    // The depth limit stops a file that includes itself; the total stops files that each include
    // several others from multiplying within that depth.
    if (int(includeStack_.size()) >= maxIncludeDepth || includedFiles_ >= maxIncludedFiles) {
        error("too many includes");
        token.kind = TOK_ERROR;
        return true;
    }
    // Beside the including file, then as a resource of the bundle, then as
    // written.
    QString resolved = QDir(QFileInfo(input_.path).path()).filePath(name);
    if (!QFileInfo::exists(resolved)) {
        const QString resource = JTBundle::mainBundle().pathForResourceOfType(name, QString());
        resolved = resource.isEmpty() ? name : resource;
    }
    // Saved before the read, which fills input_.data directly; a failure below moves it back.
    includeStack_.push_back(std::move(input_));
    input_ = Input();
    // Kept when insideIncludeFolder refuses the path, since that sets no error number.
    int err = EACCES;
    if (!insideIncludeFolder(resolved) || !readRuleFile(resolved, &input_.data, &err)) {
        input_ = std::move(includeStack_.back());
        includeStack_.pop_back();
        // The includer is back in input_ before the error is reported, so its path and line are
        // the current ones.
        engine_->parseErrorWithArgs("unable to open included file \"%s\": (%d) %s",
                                    resolved.toLocal8Bit().constData(), err, strerror(err));
        return false;
    }
    ++includedFiles_;
    input_.path = resolved;
    input_.line = 1;
    return false;
}

void RuleScanner::next(RuleToken &token) {
    token.string.clear();
    // Done first, so that the count goes to the file that held the line end and not to an includer
    // that endOfFile() brings back.
    if (pendingNewline_) {
        pendingNewline_ = false;
        ++input_.line;
    }
    for (;;) {
        if (!skipBlanksAndComments()) {
            if (endOfFile()) {
                token.kind = TOK_END;
                return;
            }
            continue;
        }
        // Text, size and position are taken anew on each turn, as endOfFile() and scanInclude()
        // can exchange input_.
        const QByteArray &d = input_.data;
        const qsizetype size = d.size();
        const qsizetype at = input_.pos;
        const char c = d[at];
        const char c1 = at + 1 < size ? d[at + 1] : 0;
        if (const int n = lineEndLength(at)) {
            // The line is counted when the next token is asked for, so that
            // an error found at this line end names this line.
            input_.pos += n;
            pendingNewline_ = true;
            token.kind = TOK_NEWLINE;
            return;
        }
        if (c >= '0' && c <= '9') {
            scanNumber(token);
            return;
        }
        if (c == '"') {
            ++input_.pos;
            token.kind = scanString(token.string) ? TOK_STRING : TOK_ERROR;
            return;
        }
        if (c == '#') {
            qsizetype n = 0;
            while (at + 1 + n < size && n < 6 && hexValue(d[at + 1 + n]) >= 0) ++n;
            if (n >= 3) {
                // Six digits or three: #12345 gives "#123", and 45 follows as a number. With fewer
                // than three the # is a plain character.
                const qsizetype length = n >= 6 ? 7 : 4;
                token.string = QString::fromLatin1(d.constData() + at, length);
                input_.pos += length;
                token.kind = TOK_STRING;
                return;
            }
        }
        qsizetype length = 0;
        const int keyword = keywordAt(&length);
        if (keyword >= 0) {
            input_.pos += length;
            if (keyword == TOK_INCLUDE) {
                if (scanInclude(token)) return;
                continue;
            }
            token.kind = keyword;
            return;
        }
        struct Operator {
            char a, b, c;
            int token;
        };
        // The first match wins, so "!=" must stand before "!".
        static const Operator operators[] = {
            {'~', '!', '=', TOK_NOTMATCH}, {'>', '=', 0, TOK_GE},    {'<', '=', 0, TOK_LE},
            {'!', '=', 0, TOK_NE},         {'~', '=', 0, TOK_MATCH}, {'|', '|', 0, TOK_OR},
            {'&', '&', 0, TOK_AND},        {'!', 0, 0, TOK_NOT},
        };
        for (const Operator &op : operators) {
            if (c != op.a || (op.b && c1 != op.b)) continue;
            if (op.c && (at + 2 >= size || d[at + 2] != op.c)) continue;
            input_.pos += op.c ? 3 : op.b ? 2 : 1;
            token.kind = op.token;
            return;
        }
        // Whatever is left goes to the parser as one byte; the parser decides whether {, =, - or a
        // stray character fits.
        ++input_.pos;
        token.kind = TOK_CHAR;
        token.ch = c;
        return;
    }
}
