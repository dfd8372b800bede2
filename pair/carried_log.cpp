// ssh's standard error: the far side's log (the far qox-alrm's lines and
// the far qox-pair's) and ssh's own messages. It comes in on a pipe that
// every wait reads, so the far qox-alrm never blocks on a full pipe while
// it holds its mutex, and each line is looked at as it comes: the far
// side's word that qox-alrm runs is an event of the wait.
#include "pair.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int carried_fd = -1;
static int log_fd = -1;
static bool runs;
static char line[512];     // the line being read, printable bytes only
static size_t line_length;
static char own[512];      // the last "qox-pair: " line but the word that it runs
static char other[512];    // the last line that is neither that nor a log line

static bool begins(const char *text, const char *head)
{
    return strncmp(text, head, strlen(head)) == 0;
}

// qox-alrm's log lines begin with a level word and a parenthesis.
static bool is_log_line(const char *text)
{
    const char *const levels[] = {"DEBUG(", "INFO(", "WARN(", "ERROR(", "Error in "};
    for (const char *level : levels)
        if (begins(text, level))
            return true;
    return false;
}

static void take_line(void)
{
    static const char OURS[] = "qox-pair: ";
    line[line_length] = '\0';
    line_length = 0;
    if (begins(line, OURS) && begins(line + sizeof OURS - 1, FAR_ALARM_RUNS))
        runs = true;
    else if (begins(line, OURS))
        snprintf(own, sizeof own, "%s", line + sizeof OURS - 1);
    else if (line[0] != '\0' && !is_log_line(line))
        snprintf(other, sizeof other, "%s", line);
}

// Bytes from the far side may hold escape sequences: only printable ones
// are kept for what the launcher says.
void scan_carried(const char *bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n')
            take_line();
        else if (c >= 0x20 && c < 0x7f && line_length < sizeof line - 1)
            line[line_length++] = static_cast<char>(c);
    }
}

static void read_carried(int fd)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        stop_watching_in_every_wait();
        close(carried_fd);
        carried_fd = -1;
        if (line_length > 0)
            take_line();
        return;
    }
    if (log_fd >= 0 && !write_fully(log_fd, buffer, static_cast<size_t>(n))) {
        close(log_fd);   // the log is lost; the reading goes on
        log_fd = -1;
    }
    scan_carried(buffer, static_cast<size_t>(n));
}

void carry_log(int fd, int log)
{
    carried_fd = fd;
    log_fd = log;
    watch_in_every_wait(fd, read_carried);
}

void drain_carried_log(int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    while (carried_fd >= 0 && now_ms() < end)
        wait_once(nullptr, 0, static_cast<int>(end - now_ms()));
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
}

bool far_alarm_runs(void) { return runs; }
const char *far_own_line(void) { return own; }
const char *far_other_line(void) { return other; }

void forget_carried(void)
{
    runs = false;
    line_length = 0;
    own[0] = other[0] = '\0';
}
