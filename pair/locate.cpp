/*
 * Turns program names into paths that access() reports as executable, written into the caller's
 * buffers of PATH_MAX bytes. Lookups in a directory go through executable_in, which overwrites the
 * buffer on each try, so its text counts only after a true return. A directory given as bin_dir is
 * final: a miss there is reported, and neither the launcher's own directory nor PATH is tried.
 */
#include "pair.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Each program with the place for its path.
struct wanted {
    const char *name;
    char *path;   // PATH_MAX bytes
};

// dir/name into path when it is an executable file there.
static bool executable_in(const char *dir, size_t dir_length, const char *name, char *path)
{
    // The length bounds dir, so a slice of PATH or argv[0] needs no terminator. snprintf returns
    // the uncut length: PATH_MAX or more means a shortened path, refused before access could match
    // another file.
    const int n = snprintf(path, PATH_MAX, "%.*s/%s", static_cast<int>(dir_length), dir, name);
    return n > 0 && n < PATH_MAX && access(path, X_OK) == 0;
}

static bool find_on_path(const char *name, char *path)
{
    const char *dirs = getenv("PATH");
    if (!dirs)
        dirs = "/usr/bin:/bin";
    for (const char *dir = dirs;; ) {
        const char *colon = strchr(dir, ':');
        const size_t length = colon ? static_cast<size_t>(colon - dir) : strlen(dir);
        // An empty entry stands for the current directory: ":/bin" tries ./name first, and "/bin:"
        // tries it last, because dir then points at the closing zero byte.
        if (length == 0 ? executable_in(".", 1, name, path) : executable_in(dir, length, name, path))
            return true;
        if (!colon)
            return false;
        dir = colon + 1;
    }
}

static bool find_in_bin(const char *bin_dir, program_paths &paths)
{
    const wanted both[] = {{"qox-alrm", paths.alarm}, {"qox-ctrl", paths.control}};
    for (const wanted &w : both) {
        if (!executable_in(bin_dir, strlen(bin_dir), w.name, w.path)) {
            say("no %s in %s", w.name, bin_dir);
            return false;
        }
    }
    return true;
}

// Both programs beside the launcher, when it was started by a path.
static bool find_beside(const char *argv0, program_paths &paths)
{
    const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
    if (!slash)
        return false;
    // For "/opt/bin/qox-pair" the length is 8; for "/qox-pair" it is 1, which keeps the root
    // itself instead of an empty directory.
    const size_t length = slash == argv0 ? 1 : static_cast<size_t>(slash - argv0);
    return executable_in(argv0, length, "qox-alrm", paths.alarm) &&
           executable_in(argv0, length, "qox-ctrl", paths.control);
}

bool locate_programs(const char *bin_dir, const char *argv0, program_paths &paths)
{
    if (bin_dir)
        return find_in_bin(bin_dir, paths);
    // A half-found pair may leave paths.alarm filled; the PATH search below writes both places
    // again.
    if (find_beside(argv0, paths))
        return true;
    const wanted both[] = {{"qox-alrm", paths.alarm}, {"qox-ctrl", paths.control}};
    for (const wanted &w : both) {
        if (!find_on_path(w.name, w.path)) {
            say("%s not found on PATH", w.name);
            return false;
        }
    }
    return true;
}

bool locate_program(const char *name, const char *bin_dir, const char *argv0, char (&path)[PATH_MAX])
{
    if (bin_dir) {
        if (executable_in(bin_dir, strlen(bin_dir), name, path))
            return true;
        say("no %s in %s", name, bin_dir);
        return false;
    }
    const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
    if (slash && executable_in(argv0, slash == argv0 ? 1 : static_cast<size_t>(slash - argv0), name, path))
        return true;
    if (find_on_path(name, path))
        return true;
    say("%s not found on PATH", name);
    return false;
}

bool find_command(const char *name, char (&path)[PATH_MAX])
{
    if (strchr(name, '/')) {
        const int n = snprintf(path, sizeof path, "%s", name);
        if (n > 0 && n < PATH_MAX && access(path, X_OK) == 0)
            return true;
        // errno belongs to access, so it is used only when the path fitted and access was really
        // called.
        say("cannot run %s: %s", name, n > 0 && n < PATH_MAX ? strerror(errno) : "the path is too long");
        return false;
    }
    if (find_on_path(name, path))
        return true;
    say("%s not found on PATH", name);
    return false;
}
