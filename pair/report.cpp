/*
 * Puts the launcher's messages on standard error. A formatted line is written at once or, between
 * the hold and release calls, kept in a shared buffer that the release writes out in order and
 * empties. Both paths end in one loop that finishes partial writes.
 */
#include "pair.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

bool write_fully(int fd, const char *bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported for it.
            const int error = n < 0 ? errno : EIO;
            // While SIGPIPE is blocked, a failed write leaves it pending; it is dropped so that
            // only EPIPE remains.
            if (error == EPIPE)
                discard_pending(SIGPIPE);
            errno = error;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// While the programs may hold the terminal raw, lines wait here and are
// written once it is restored, so that none lands on the status line.
static char held[8192];
static size_t held_length;
static bool holding;

void hold_messages(void)
{
    holding = true;
}

void release_messages(void)
{
    holding = false;
    write_fully(2, held, held_length);
    held_length = 0;
}

static void write_line(const char *line, size_t length)
{
    // A line that no longer fits is written at once, even while holding.
    if (!holding || held_length + length > sizeof held) {
        write_fully(2, line, length);
        return;
    }
    memcpy(held + held_length, line, length);
    held_length += length;
}

// One line "qox-pair: ..." on standard error, written in one piece.
void say(const char *format, ...)
{
    char line[PATH_MAX * 2 + 256] = "qox-pair: ";
    const size_t head = strlen(line);
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line + head, sizeof line - head - 1, format, args);
    va_end(args);
    size_t length = n < 0 ? head : head + static_cast<size_t>(n);
    // vsnprintf returns the uncut length, so a cut line is clamped, with room for the newline.
    if (length > sizeof line - 2)
        length = sizeof line - 2;
    line[length++] = '\n';
    const int saved = errno;
    write_line(line, length);
    errno = saved;
}

void describe_end(int how, int value, char *text, size_t size)
{
    if (how == CLD_EXITED)
        snprintf(text, size, "exit status %d", value);
    else
        snprintf(text, size, "killed by signal %d (%s)", value, strsignal(value));
}
