#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// O_EXCL with O_NOFOLLOW: a name that exists, a planted symlink included,
// is an error and is never written through.
int create_log(int dir_fd, const char *name)
{
    return openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

static int open_log(int dir_fd, const char *name)
{
    return openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// How an ERROR line begins: the programs' log lines name their level first.
static const char ERROR_WORD[] = "ERROR(";

// Where the last `lines` lines of what is in buffer begin.
static size_t start_of_last_lines(const char *buffer, size_t length, int lines)
{
    size_t at = length;
    if (at > 0 && buffer[at - 1] == '\n')
        at--;
    while (at > 0) {
        if (buffer[at - 1] == '\n' && --lines == 0)
            break;
        at--;
    }
    return at;
}

// A log may hold bytes from the far side: only printable ones, line ends
// and tabs reach the terminal; any other shows as '?'.
static void show_printable(char *bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c != '\n' && c != '\t' && (c < 0x20 || c >= 0x7f))
            bytes[i] = '?';
    }
}

static bool is_error_line(const char *line, size_t length)
{
    return length >= sizeof ERROR_WORD - 1 && memcmp(line, ERROR_WORD, sizeof ERROR_WORD - 1) == 0;
}

bool first_error_line(int dir_fd, const char *name, char *line, size_t size)
{
    const int fd = size > sizeof ERROR_WORD ? open_log(dir_fd, name) : -1;
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t kept = 0;   // of the current line, in line
    bool found = false;
    ssize_t n;
    while (!found && (n = read(fd, buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n && !found; i++) {
            if (buffer[i] != '\n' && kept < size - 1)
                line[kept++] = buffer[i];
            else if (buffer[i] == '\n' && !(found = is_error_line(line, kept)))
                kept = 0;
        }
    close(fd);
    // The last line may have no line end.
    if (!found && !is_error_line(line, kept))
        return false;
    line[kept] = '\0';
    show_printable(line, kept);
    return true;
}

void print_log_tail(int dir_fd, const char *name, int lines)
{
    const int fd = open_log(dir_fd, name);
    char buffer[4096];
    const off_t size = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
    const off_t from = size > static_cast<off_t>(sizeof buffer) ? size - static_cast<off_t>(sizeof buffer) : 0;
    const ssize_t n = size > 0 ? pread(fd, buffer, static_cast<size_t>(size - from), from) : 0;
    if (fd >= 0)
        close(fd);
    if (n <= 0) {
        say("%s is empty", name);
        return;
    }
    const size_t length = static_cast<size_t>(n);
    say("the last lines of %s:", name);
    const size_t start = start_of_last_lines(buffer, length, lines);
    show_printable(buffer + start, length - start);
    write_fully(2, buffer + start, length - start);
    if (buffer[length - 1] != '\n')
        write_fully(2, "\n", 1);
}

// mkdir -p: every missing part of path, with the umask's mode.
static bool make_dirs(const char *path)
{
    char part[PATH_MAX];
    const size_t length = strlen(path);
    if (length >= sizeof part)
        return errno = ENAMETOOLONG, false;
    memcpy(part, path, length + 1);
    for (size_t at = 1; at <= length; at++) {
        if (part[at] != '/' && part[at] != '\0')
            continue;
        const char saved = part[at];
        part[at] = '\0';
        if (mkdir(part, 0777) != 0 && errno != EEXIST)
            return false;
        part[at] = saved;
    }
    return true;
}

// A file can be made and written in dir: made under a name of its own, a
// byte written and flushed, and removed again.
static bool can_write_in(int dir_fd)
{
    char name[64];
    snprintf(name, sizeof name, ".qox-pair-probe.%ld", static_cast<long>(getpid()));
    const int fd = create_log(dir_fd, name);
    if (fd < 0)
        return false;
    bool ok = write_fully(fd, "\n", 1) && fsync(fd) == 0;
    const int error = errno;
    ok = close(fd) == 0 && ok;
    unlinkat(dir_fd, name, 0);
    errno = ok ? 0 : error;
    return ok;
}

int open_logs_dir(const char *path)
{
    const int fd = make_dirs(path) ? open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) {
        say("cannot make %s: %s", path, strerror(errno));
        return -1;
    }
    if (!can_write_in(fd)) {
        say("cannot write in %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

static bool copy_bytes(int from, int to)
{
    char buffer[8192];
    ssize_t n;
    while ((n = read(from, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !write_fully(to, buffer, static_cast<size_t>(n)))
            return false;
    }
    return true;
}

// One log, whole or not at all: every write, the flush and the close
// count, and a copy that failed takes its name with it. A log that was
// never made (its program never started) has nothing to keep.
static bool copy_log(int from_fd, int logs_fd, const char *name)
{
    const int from = open_log(from_fd, name);
    if (from < 0)
        return errno == ENOENT;
    const int to = create_log(logs_fd, name);
    bool ok = to >= 0 && copy_bytes(from, to) && fsync(to) == 0;
    int error = errno;
    if (to >= 0 && close(to) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (to >= 0 && !ok)
        unlinkat(logs_fd, name, 0);
    close(from);
    errno = error;
    return ok;
}

bool holds_a_log(int dir_fd)
{
    struct stat st;
    return fstatat(dir_fd, ALARM_LOG, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           fstatat(dir_fd, CONTROL_LOG, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool copy_logs(int from_fd, int logs_fd, const char *logs_path)
{
    bool all = true;
    const char *const logs[] = {ALARM_LOG, CONTROL_LOG};
    for (const char *name : logs)
        if (!copy_log(from_fd, logs_fd, name)) {
            say("cannot keep %s in %s: %s", name, logs_path, strerror(errno));
            all = false;
        }
    return all;
}

bool last_log_line(int dir_fd, const char *name, char *line, size_t size)
{
    const int fd = open_log(dir_fd, name);
    char buffer[4096];
    const off_t length = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
    const off_t from = length > static_cast<off_t>(sizeof buffer) ? length - static_cast<off_t>(sizeof buffer) : 0;
    ssize_t n = length > 0 ? pread(fd, buffer, static_cast<size_t>(length - from), from) : 0;
    if (fd >= 0)
        close(fd);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' '))
        n--;
    if (n <= 0)
        return false;
    ssize_t start = n;
    while (start > 0 && buffer[start - 1] != '\n')
        start--;
    snprintf(line, size, "%.*s", static_cast<int>(n - start), buffer + start);
    return true;
}
