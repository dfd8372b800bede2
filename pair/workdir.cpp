/*
 * Sets up and tears down the directory that holds a run's two FIFOs and its logs. make_private_dir
 * creates it, opens it as dir.fd and makes the FIFOs relative to that descriptor; when a later
 * step fails, the directory is removed again. Removal goes through dir.fd too, and a negative
 * value makes it do nothing.
 */
#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char ALARM_LOG[] = "alarm.log";
const char CONTROL_LOG[] = "control.log";
static const char COMMAND_FIFO[] = "alrm.in";
static const char EVENT_FIFO[] = "ctrl.in";

static bool name_in(const char *dir, const char *name, char (&path)[PATH_MAX])
{
    const int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    // snprintf returns the full length without the final null: PATH_MAX - 1 still fits, PATH_MAX
    // means the path was cut.
    if (n > 0 && n < PATH_MAX)
        return true;
    // Truncation need not set errno, and make_private_dir reports this failure through
    // strerror(errno).
    errno = ENAMETOOLONG;
    return false;
}

static bool make_fifos(private_dir &dir)
{
    if (!name_in(dir.path, COMMAND_FIFO, dir.commands) || !name_in(dir.path, EVENT_FIFO, dir.events)) {
        say("the path of %s is too long", dir.path);
        return false;
    }
    // mkfifo's mode goes through the umask; fchmodat makes it exactly 0600.
    const char *const fifos[] = {COMMAND_FIFO, EVENT_FIFO};
    for (const char *name : fifos)
        if (mkfifoat(dir.fd, name, 0600) != 0 || fchmodat(dir.fd, name, 0600, 0) != 0) {
            say("cannot make the FIFO %s/%s: %s", dir.path, name, strerror(errno));
            return false;
        }
    return true;
}

bool make_private_dir(private_dir &dir, const char *prefix)
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise "%s/%s" would put the directory directly under
    // "/".
    if (!base || !*base)
        base = "/tmp";
    char name[64];
    snprintf(name, sizeof name, "%s.XXXXXX", prefix);
    if (!name_in(base, name, dir.path) || !mkdtemp(dir.path)) {
        say("cannot make a private directory in %s: %s", base, strerror(errno));
        dir.path[0] = '\0';
        return false;
    }
    dir.fd = open(dir.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) {
        say("cannot open %s: %s", dir.path, strerror(errno));
        rmdir(dir.path);
        dir.path[0] = '\0';
        return false;
    }
    if (!make_fifos(dir)) {
        // Works with none, one or both FIFOs made: unlinkat's failure on a missing name is
        // ignored.
        remove_private_dir(dir);
        return false;
    }
    return true;
}

void remove_fifos(const private_dir &dir)
{
    if (dir.fd < 0)
        return;
    unlinkat(dir.fd, COMMAND_FIFO, 0);
    unlinkat(dir.fd, EVENT_FIFO, 0);
}

// Only the names the launcher made: nothing else is ever in the directory.
void remove_private_dir(private_dir &dir)
{
    if (dir.fd < 0)
        return;
    remove_fifos(dir);
    unlinkat(dir.fd, ALARM_LOG, 0);
    unlinkat(dir.fd, CONTROL_LOG, 0);
    close(dir.fd);
    dir.fd = -1;
    // rmdir takes only an empty directory, so the unlinks come first.
    if (rmdir(dir.path) != 0)
        say("cannot remove %s: %s", dir.path, strerror(errno));
}
