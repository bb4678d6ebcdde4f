/*
 * Runs an external program and waits for its exit status. run_tool builds the argument list from
 * printf-like formats: formatOne expands one format at a time and takes its values from the shared
 * va_list, so the next format is read right behind them. append does the formatting of single
 * directives. The finished list goes to run_toolx, which can also be called directly with a ready
 * argv.
 */
#include "utils/report.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

// Returns the exit status, 0 to 255, or -1 when the program could not be started or waited for, or
// did not exit normally. argv must end with a null pointer, and argv[0] is used as a path without
// a search through PATH.
int run_toolx(char *const argv[]) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        utils_report_error(20);
        return -1;
    }
    pid_t pid;
    // The child gets our environment and the descriptors not marked close-on-exec. posix_spawn
    // returns its error instead of setting errno, so it is copied there for the report.
    const int spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (spawned != 0) {
        errno = spawned;
        utils_report_path(21, argv[0]);
        return -1;
    }
    int status;
    // A signal may interrupt the wait; giving up then would lose the status and leave the ended
    // child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            utils_report_path(22, argv[0]);
            return -1;
        }
    }
    // A program ended by a signal has no exit status; this -1 comes without a report.
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {

// The length modifier of a directive; with the conversion it decides which type va_arg must read.
enum class Length { none, hh, h, l, ll, j, t, z, L };

// Formats one value in two passes, first to measure and then to write. "%05d" with 42 measures 5,
// gets a buffer of 6 for the terminator and appends "00042". T must be the type the directive
// expects, which the switch in formatOne ensures.
template <class T> bool append(std::string &out, const std::string &directive, T value) {
    const int n = snprintf(nullptr, 0, directive.c_str(), value);
    if (n < 0) return false;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    snprintf(text.data(), text.size(), directive.c_str(), value);
    text.resize(static_cast<size_t>(n));
    out += text;
    return true;
}

// One format with the arguments it consumes; false for a conversion that is
// not supported.
bool formatOne(const char *format, va_list *ap, std::string &out) {
    for (const char *p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // The directive is rebuilt piece by piece, with any star replaced by its number, so that
        // append passes exactly one value to snprintf.
        std::string directive = "%";
        ++p;
        while (*p && std::string("-+ #0'").find(*p) != std::string::npos) directive += *p++;
        if (*p == '*') {
            // A negative width needs no special case: -8 gives "%-8", which means left-aligned in
            // 8 columns, just as C defines it for a star.
            directive += std::to_string(va_arg(*ap, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') directive += *p++;
        }
        if (*p == '.') {
            directive += *p++;
            if (*p == '*') {
                // A negative precision counts as none.
                const int precision = va_arg(*ap, int);
                directive += std::to_string(precision < 0 ? 0 : precision);
                // Takes back the "0" just added and the point before it: "%.*s" with -1 goes from
                // "%.0" to "%" and ends as "%s".
                if (precision < 0) directive.pop_back(), directive.pop_back();
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive += *p++;
            }
        }
        // The two-letter modifiers are tested first, or "ll" would be taken as "l" followed by an
        // unknown conversion "l".
        Length length = Length::none;
        if (p[0] == 'h' && p[1] == 'h')
            length = Length::hh, directive += "hh", p += 2;
        else if (p[0] == 'l' && p[1] == 'l')
            length = Length::ll, directive += "ll", p += 2;
        else if (*p == 'h')
            length = Length::h, directive += *p++;
        else if (*p == 'l')
            length = Length::l, directive += *p++;
        else if (*p == 'j')
            length = Length::j, directive += *p++;
        else if (*p == 't')
            length = Length::t, directive += *p++;
        else if (*p == 'z')
            length = Length::z, directive += *p++;
        else if (*p == 'L')
            length = Length::L, directive += *p++;
        const char conversion = *p;
        // The format ended in the middle of a directive.
        if (!conversion) return false;
        directive += *p++;
        bool ok = false;
        switch (conversion) {
        case 'd':
        case 'i':
            // The type read here must match what the caller passed, because va_arg cannot check
            // it; a wrong size would also put the later arguments out of step.
            switch (length) {
            case Length::l:
                ok = append(out, directive, va_arg(*ap, long));
                break;
            case Length::ll:
                ok = append(out, directive, va_arg(*ap, long long));
                break;
            case Length::j:
                ok = append(out, directive, va_arg(*ap, intmax_t));
                break;
            case Length::t:
                ok = append(out, directive, va_arg(*ap, ptrdiff_t));
                break;
            case Length::z:
                ok = append(out, directive, va_arg(*ap, ssize_t));
                break;
            case Length::L:
                return false;
            default:
                ok = append(out, directive, va_arg(*ap, int));
                break; // hh and h promote
            }
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (length) {
            case Length::l:
                ok = append(out, directive, va_arg(*ap, unsigned long));
                break;
            case Length::ll:
                ok = append(out, directive, va_arg(*ap, unsigned long long));
                break;
            case Length::j:
                ok = append(out, directive, va_arg(*ap, uintmax_t));
                break;
            case Length::t:
                ok = append(out, directive, va_arg(*ap, ptrdiff_t));
                break;
            case Length::z:
                ok = append(out, directive, va_arg(*ap, size_t));
                break;
            case Length::L:
                return false;
            default:
                ok = append(out, directive, va_arg(*ap, unsigned));
                break;
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // A float argument arrives as double, and "l" changes nothing for these conversions,
            // so only "L" reads another type.
            if (length == Length::L)
                ok = append(out, directive, va_arg(*ap, long double));
            else if (length == Length::none || length == Length::l)
                ok = append(out, directive, va_arg(*ap, double));
            else
                return false;
            break;
        case 'c':
            // With "l" this would be a wide character, and for s a wide string; neither is
            // supported.
            if (length != Length::none) return false;
            ok = append(out, directive, va_arg(*ap, int));
            break;
        case 's':
            if (length != Length::none) return false;
            ok = append(out, directive, va_arg(*ap, const char *));
            break;
        case 'p':
            if (length != Length::none) return false;
            ok = append(out, directive, va_arg(*ap, void *));
            break;
        default:
            return false; // %n among others
        }
        if (!ok) return false;
    }
    return true;
}

} // namespace

// Each argument of the program is given as a format followed by its values, and a null pointer
// ends the list: "/bin/ls", "%s/%d", "dir", 5, nullptr runs /bin/ls with the argument "dir/5". The
// formats are interpreted, so text from elsewhere belongs in a value for %s and a literal percent
// sign is written as %%.
int run_tool(const char *format, ...) {
    std::vector<std::string> arguments;
    arguments.reserve(1024);
    va_list ap;
    va_start(ap, format);
    // formatOne has used up the values of f, so the next item in the list is a format or the final
    // null pointer.
    for (const char *f = format; f; f = va_arg(ap, const char *)) {
        if (arguments.size() == arguments.capacity()) arguments.reserve(arguments.size() + 1024);
        std::string argument;
        if (!formatOne(f, &ap, argument)) {
            va_end(ap);
            errno = EINVAL;
            utils_report_error(23);
            return -1;
        }
        arguments.push_back(std::move(argument));
    }
    va_end(ap);
    std::vector<char *> argv;
    // Pointers are taken only when the list is complete: a growing vector moves its strings, and
    // the characters of short ones move with them. arguments owns the text and outlives the call
    // below.
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_toolx(argv.data());
}
