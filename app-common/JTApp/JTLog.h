// One log line on standard error, through Qt's message handler so that tests
// can capture it (LogRecorder).
#pragma once

#include <QString>

// printf-style; a trailing line feed of the text is dropped, since every
// message is one line of its own.
void JTLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same for text already made.
void JTLogString(const QString &text);
