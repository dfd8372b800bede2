// A keeper of what its children leave behind. A process made a child
// subreaper gets every orphan below it reparented to itself rather than to
// init, so that whatever a child started and left running is found among the
// keeper's own children, ended by its pid and reaped.
//
// /proc entries are read with plain read(): a process can end between the
// open and the read, and that is "gone", never an error of the reader.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qt {

// Makes this process a child subreaper (Linux: prctl PR_SET_CHILD_SUBREAPER;
// FreeBSD: procctl PROC_REAP_ACQUIRE). Throws, with errno, when it cannot.
void become_subreaper();

// Everything left to read on fd, with read(); nothing when a read fails (a
// /proc entry whose process has gone fails with ESRCH).
std::optional<std::string> read_all_of(int fd);
// The same for a path; nothing when it cannot be opened (gone already).
std::optional<std::string> read_proc_text(const std::string &path);

// This process's children, zombies among them, from /proc/self/task/*/children.
std::vector<pid_t> own_children();
// The same for any process, from /proc/PID/task/*/children (Linux); none
// once it has gone.
std::vector<pid_t> children_of(pid_t pid);

// One process found running below the keeper, and its arguments as /proc
// showed them (empty when it went before they could be read).
struct Leftover {
    pid_t pid = -1;
    std::string args;
};

// Ends every process below this one: each child is killed (SIGKILL, by its
// pid) and reaped, and so are the orphans that its end hands on, until none
// is left or bound_ms have passed. A child that ends by itself within
// grace_ms (one that was already on its way out) is only reaped; the others
// are returned, in the order found.
std::vector<Leftover> end_leftovers(int grace_ms, int bound_ms);

}  // namespace qt
