// The scanner of the rule language: keywords (case-sensitive, longest match,
// also at the start of a longer word), numbers, strings with escapes, colour
// literals, operators, comments, significant line ends and nested includes.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

class QVClassificationEngine;

enum RuleTokenKind : int {
    TOK_END = 0,
    TOK_NEWLINE,
    TOK_ERROR,
    TOK_NUMBER,
    TOK_STRING,
    TOK_CHAR, // any other character, in RuleToken::ch
    TOK_GE,
    TOK_LE,
    TOK_NE,
    TOK_MATCH,    // ~=
    TOK_NOTMATCH, // ~!=
    TOK_OR,
    TOK_AND,
    TOK_NOT,
    // Keywords.
    TOK_ALL,
    TOK_DISPLAY,
    TOK_CLASS,
    TOK_MATCH_KW,
    TOK_NAME,
    TOK_ID,
    TOK_SIZE,
    TOK_CREATOR,
    TOK_TYPE,
    TOK_SORT,
    TOK_ON,
    TOK_CONTENT,
    TOK_ATTRIBUTE,
    TOK_MODIFICATION,
    TOK_ACCESS,
    TOK_CREATION,
    TOK_BACKUP,
    TOK_DATE,
    TOK_PRIORITY,
    TOK_OWNER,
    TOK_GROUP,
    TOK_MODE,
    TOK_ADMIN,
    TOK_FLAGS,
    TOK_RESOURCE,
    TOK_DATA,
    TOK_FORK,
    TOK_LOCKED,
    TOK_SPECIAL,
    TOK_CONTAINING,
    TOK_FOLDER,
    TOK_WHERE,
    TOK_FILES,
    TOK_IS,
    TOK_ISNT,
    TOK_WITHIN,
    TOK_FRAGMENTED,
    TOK_JOURNAL,
    TOK_INFORMATION,
    TOK_BLOCK,
    TOK_CATALOG,
    TOK_FILE,
    TOK_ATTRIBUTES,
    TOK_STARTUP,
    TOK_EXTENTS,
    TOK_ALLOCATION,
    TOK_BAD,
    TOK_ORDER,
    TOK_COLOUR,
    TOK_ALTERNATE,
    TOK_VOLUME,
    TOK_HEADER,
    TOK_PRE,
    TOK_POST,
    TOK_COMMAND,
    TOK_DONT_OPTIMISE,
    TOK_INCLUDE,
};

struct RuleToken {
    int kind = TOK_END;
    int64_t number = 0;
    QString string;
    char ch = 0;
};

class RuleScanner {
  public:
    // Files nested by includes at most, and files included in one load at
    // most (a file that includes itself twice would otherwise be read 2^16
    // times).
    static constexpr int maxIncludeDepth = 16;
    static constexpr int maxIncludedFiles = 256;

    explicit RuleScanner(QVClassificationEngine *engine) : engine_(engine) {}

    // For the fuzzer: an included file outside FOLDER is refused (EACCES),
    // so hostile rules read nothing else of the machine. Empty: no limit.
    static void confineIncludesTo(const QString &folder);

    // Makes the file at PATH the current input at line 1. False with errno
    // in *ERROR when it cannot be read (only regular files are read).
    bool openFile(const QString &path, int *error);
    // Include depth and the include-in-progress flag back to 0.
    void reset();
    void next(RuleToken &token);

    const QString &path() const { return input_.path; }
    unsigned long line() const { return input_.line; }

  private:
    struct Input {
        QString path;
        unsigned long line = 1;
        QByteArray data;
        qsizetype pos = 0;
    };

    void error(const char *message);
    void newLine(qsizetype length);
    int lineEndLength(qsizetype at) const;
    bool skipBlanksAndComments();
    bool endOfFile();
    void scanNumber(RuleToken &token);
    // From after the opening quote; false (reported) when it is unterminated.
    bool scanString(QString &out);
    int keywordAt(qsizetype *length) const;
    // From after the keyword; true when a token (the error token) was made.
    bool scanInclude(RuleToken &token);

    QVClassificationEngine *engine_;
    Input input_;
    std::vector<Input> includeStack_;
    bool includeInProgress_ = false;
    bool pendingNewline_ = false;
    int includedFiles_ = 0;
};
