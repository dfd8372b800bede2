// qox-pair, the launcher: runs qox-alrm and qox-ctrl on a private FIFO pair
// and supervises both. Each part of it lives in a file of its own; this
// header lists what one part offers the others.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

// options.cpp: the command line.
struct pair_options {
    const char *bin_dir;    // --bin DIR, or null
    const char *logs_dir;   // --logs DIR, or null
    bool quiet;             // --quiet: no help line
};
enum parse_result { PARSE_RUN, PARSE_DONE, PARSE_USAGE_ERROR };
// Prints the usage, the version or the error itself.
parse_result parse_options(int argc, char *argv[], pair_options &options);

// report.cpp: what the launcher itself says, on standard error.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes all of bytes; false with errno on failure. A write into a pipe
// without a reader takes back the SIGPIPE that it raised, so that the
// signal loop does not see it as a request to end.
bool write_fully(int fd, const char *bytes, size_t length);
void describe_end(int how, int value, char *text, size_t size);   // "exit status 1", "killed by signal 9"

// locate.cpp: where the two programs are.
struct program_paths {
    char alarm[PATH_MAX];
    char control[PATH_MAX];
};
// From --bin, else beside argv[0] if both are there, else PATH. Says why not.
bool locate_programs(const char *bin_dir, const char *argv0, program_paths &paths);

// signals.cpp: every signal is blocked for the whole run and taken in turn.
// Blocks every signal; inherited_ignored gets those that were ignored when
// the launcher started (they stay ignored in the programs too).
void block_all_signals(sigset_t &inherited_ignored);
// Waits up to timeout_ms (-1: no bound) for a signal. Returns SIGCHLD for a
// child's end, a signal number for a signal whose default ends a process,
// 0 for a time-out or a signal that asks for nothing.
int take_signal(int timeout_ms);
void discard_pending(int signal);

// terminal.cpp: the launcher's terminal, saved before and restored after.
struct saved_terminal {
    bool saved;
    termios settings;
};
void save_terminal(saved_terminal &terminal);
void restore_terminal(const saved_terminal &terminal);
void print_help_line(void);     // on standard output, when it is a terminal
void end_status_line(void);     // a line end after qox-ctrl's status line

// spawn.cpp: the children, seen ended without being reaped.
struct child {
    const char *name;   // "qox-alrm", "qox-ctrl"
    pid_t pid;          // -1 until started
    bool ended;         // its end has been seen; still unreaped, so pid is still its own
    bool reaped;
    int how;            // CLD_EXITED, CLD_KILLED or CLD_DUMPED, once ended
    int value;          // exit status or signal number, once ended
};
struct child_io {
    int in, out, err;   // become the child's 0, 1, 2
};
// posix_spawn with an empty signal mask and the default dispositions
// (except those in keep_ignored). Says why when it fails.
bool start_child(child &c, const char *path, char *const argv[], child_io io, const sigset_t &keep_ignored);
bool child_running(const child &c);
// Looks (waitid, WNOWAIT) whether c has ended; true once it has.
bool child_has_ended(child &c);
// A signal to c while its pid is surely its own: started and not reaped.
void signal_child(const child &c, int signal);
// Waits up to timeout_ms for c to end; true once it has. A terminating
// signal that comes meanwhile goes into *signal_taken (when not null and
// still 0) and ends the wait early.
bool wait_for_end(child &c, int timeout_ms, int *signal_taken);
void reap_child(child &c);   // only once it has ended and no signal will follow

// workdir.cpp: the private directory with the FIFOs and the logs.
struct private_dir {
    char path[PATH_MAX];
    char commands[PATH_MAX];   // the command FIFO, read by qox-alrm
    char events[PATH_MAX];     // the event FIFO, read by qox-ctrl
    int fd;                    // the directory itself, -1 when there is none
};
extern const char ALARM_LOG[];
extern const char CONTROL_LOG[];
bool make_private_dir(private_dir &dir);   // under TMPDIR, mode 0700, FIFOs 0600
void remove_fifos(const private_dir &dir);
void remove_private_dir(private_dir &dir);  // logs included

// logs.cpp: the programs' logs.
// A new log in dir (never an existing name); -1 with errno.
int create_log(int dir_fd, const char *name);
bool log_has_error_line(int dir_fd, const char *name);
void print_log_tail(int dir_fd, const char *name, int lines);
// Makes DIR and its parents as mkdir -p does; a descriptor of it or -1.
int open_logs_dir(const char *path);
// Copies both logs into logs_fd. False when one could not be kept; each
// failure is said with the log's name.
bool copy_logs(int from_fd, int logs_fd, const char *logs_path);

// supervise.cpp: one loop over signals and children, one way to end.
enum pair_end {
    END_NONE,
    END_CONTROL,     // qox-ctrl ended after the pair had met
    END_SIGNAL,      // the launcher was asked to end by a signal
    END_LOST_PEER,   // qox-alrm ended while qox-ctrl ran and no stop was sent
    END_EARLY,       // a program ended before the pair had met
    END_SETUP,       // a program could not be started
};
struct pair_run {
    child alarm, control;
    private_dir dir;
    int command_fd;       // our write end of the command FIFO, once the pair has met
    bool control_reads;   // qox-ctrl has its read end of the event FIFO
    bool met;             // both programs are past their FIFO opens
    int signal;           // the terminating signal taken, for END_SIGNAL
    pair_end end;
    const child *first;   // the program whose end ended the run
};
void init_pair_run(pair_run &run);
bool start_pair(pair_run &run, const program_paths &paths, const sigset_t &keep_ignored);
void supervise(pair_run &run);
void end_children(pair_run &run);

// finish.cpp: the exit status, the report and the logs.
int finish_run(pair_run &run, const pair_options &options, int logs_fd);
