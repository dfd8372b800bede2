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
    const char *remote;     // --remote [USER@]HOST: qox-alrm runs there, or null
    const char *ssh;        // --ssh COMMAND: words that replace "ssh", or null
    const char *remote_bin; // --remote-bin DIR: the programs' place on HOST, or null
    bool serve;             // --serve: the far half, over standard input and output
};
enum parse_result { PARSE_RUN, PARSE_DONE, PARSE_USAGE_ERROR };
// Prints the usage, the version or the error itself.
parse_result parse_options(int argc, char *argv[], pair_options &options);

// report.cpp: what the launcher itself says, on standard error.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// From hold_messages to release_messages, what say writes waits: the
// terminal may be raw under qox-ctrl meanwhile.
void hold_messages(void);
void release_messages(void);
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
// One program the same way: from --bin, else beside argv[0], else PATH.
bool locate_program(const char *name, const char *bin_dir, const char *argv0, char (&path)[PATH_MAX]);
// A command's path: name itself when it holds a slash, else from PATH.
bool find_command(const char *name, char (&path)[PATH_MAX]);

// signals.cpp: every signal is blocked for the whole run, but inside the
// one wait, where a handler notes it.
// Blocks every signal and catches each; inherited_ignored gets those that
// were ignored when the launcher started (they stay ignored, here and in
// the programs).
void catch_signals(sigset_t &inherited_ignored);
// The first signal taken whose default ends a process, or 0. It stays: the
// exit status is 128 + it, whatever came after.
int signal_taken(void);
void discard_pending(int signal);
// Stop, continue and the like: signals that ask the launcher for nothing.
bool signal_asks_nothing(int signal);

// wait.cpp: the one wait. What one call of it saw:
struct waited {
    int ready;            // how many of the caller's descriptors have revents
    int signal;           // signal_taken() after the wait
};
struct pollfd;
// Waits up to timeout_ms (-1: no bound) for one of fds, a child or a
// signal. The descriptor of watch_in_every_wait is read in every call.
waited wait_once(pollfd *fds, int n, int timeout_ms);
// fd is handed to reader whenever it is readable, in every wait, whoever
// waits: ssh's standard error, which must never fill up.
void watch_in_every_wait(int fd, void (*reader)(int fd));
void stop_watching_in_every_wait(void);
struct leg;
// l is served in every wait, whoever waits, until its source ends or its
// target fails.
void pass_on_in_every_wait(leg *l);

// terminal.cpp: the launcher's terminal, saved before and restored after.
struct saved_terminal {
    bool saved;
    termios settings;
};
// False (said) when standard input is a terminal whose settings cannot be read.
bool save_terminal(saved_terminal &terminal);
void restore_terminal(const saved_terminal &terminal);
// A stop of the job in the foreground: control gets qox-ctrl's settings and
// the user's go back on the terminal while the job is stopped.
void give_terminal_back(const saved_terminal &user, saved_terminal &control);
// The job continued in the foreground (fg): qox-ctrl's settings again.
void take_terminal_again(const saved_terminal &control);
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
    int in, out, err;      // become the child's 0, 1, 2
    bool own_session;      // started in a session of its own, without the terminal
    bool own_group;        // started in a process group of its own
    bool die_with_parent;  // ended by the kernel when the launcher is gone
};
// posix_spawn with an empty signal mask and the default dispositions
// (except those in keep_ignored). Says why when it fails.
bool start_child(child &c, const char *path, char *const argv[], child_io io, const sigset_t &keep_ignored);
bool child_running(const child &c);
// Looks (waitid, WNOWAIT) whether c has ended; true once it has.
bool child_has_ended(child &c);
// A signal to c while its pid is surely its own: started and not reaped.
void signal_child(const child &c, int signal);
// Waits up to timeout_ms for c to end; true once it has.
bool wait_for_end(child &c, int timeout_ms);
// Takes c's stop report; true when the terminal stopped it (a background job).
bool child_stopped_by_terminal(child &c);
void reap_child(child &c);   // only once it has ended and no signal will follow
// SIGTERM, then SIGKILL: a bounded end for a child that will not stop.
void terminate_child(child &c);
// After the stop command qox-alrm ends at its next tick: at most one
// period, 2000 ms.
const int ALARM_STOP_MS = 2500;
long long now_ms(void);      // CLOCK_MONOTONIC
// spawn_tied.cpp: start_child for io.die_with_parent.
bool start_tied_child(child &c, const char *path, char *const argv[], child_io io, const sigset_t &keep_ignored);

// workdir.cpp: the private directory with the FIFOs and the logs.
struct private_dir {
    char path[PATH_MAX];
    char commands[PATH_MAX];   // the command FIFO, read by qox-alrm
    char events[PATH_MAX];     // the event FIFO, read by qox-ctrl
    int fd;                    // the directory itself, -1 when there is none
};
extern const char ALARM_LOG[];
extern const char CONTROL_LOG[];
// prefix.XXXXXX under TMPDIR, mode 0700, FIFOs 0600.
bool make_private_dir(private_dir &dir, const char *prefix);
void remove_fifos(const private_dir &dir);
void remove_private_dir(private_dir &dir);  // logs included

// logs.cpp: the programs' logs.
// A new log in dir (never an existing name); -1 with errno.
int create_log(int dir_fd, const char *name);
// The first line of the log that begins with "ERROR(", without its line
// end, cut to size and printable only; false when there is none.
bool first_error_line(int dir_fd, const char *name, char *line, size_t size);
void print_log_tail(int dir_fd, const char *name, int lines);
// The last line of the log that is not blank, without its line end; false
// when there is none.
bool last_log_line(int dir_fd, const char *name, char *line, size_t size);
// Makes DIR and its parents as mkdir -p does; a descriptor of it or -1.
int open_logs_dir(const char *path);
// Whether either log was made in dir.
bool holds_a_log(int dir_fd);
// Copies both logs into logs_fd, those that were made. False when one could
// not be kept; each failure is said with the log's name.
bool copy_logs(int from_fd, int logs_fd, const char *logs_path);

// supervise.cpp: one loop over signals and children, one way to end.
enum pair_end {
    END_NONE,
    END_CONTROL,     // qox-ctrl ended after the pair had met
    END_SIGNAL,      // the launcher was asked to end by a signal
    END_LOST_PEER,   // the alarm half ended while qox-ctrl ran and no stop was sent
    END_EARLY,       // a program ended before the pair had met
    END_SETUP,       // a program could not be started, or the pair did not meet in time
};
struct alarm_half;
struct ssh_command;
struct pair_run {
    const alarm_half *half;   // how the alarm half runs, chosen once in main
    child alarm, control;     // alarm: qox-alrm, or the carrier of the far one
    private_dir dir;
    int command_fd;       // our write end of the command FIFO, once the pair has met
    bool control_reads;   // qox-ctrl has its read end of the event FIFO
    bool met;             // both programs are past their FIFO opens
    pair_end end;
    const child *first;   // the program whose end ended the run
    bool alarm_killed;    // the alarm half had to be killed after the stop
    bool late;            // the pair did not meet within the row's bound
    long long started_ms; // when the alarm half was started
};
// What the launcher needs to start either half.
struct launch_plan {
    program_paths paths;
    ssh_command *ssh;       // with --remote
    sigset_t keep_ignored;
};
// The alarm half as a row: how it starts, how the meeting is seen, its
// bounds and how an early end is explained.
struct alarm_half {
    const char *name;                                 // of run.alarm: "qox-alrm", "ssh"
    bool (*start)(pair_run &run, launch_plan &plan);  // both programs; run.end set when not
    void (*look_for_meeting)(pair_run &run);          // after each wait until run.met
    int meet_poll_ms;            // how often to look, -1: the meeting comes as an event
    int meet_bound_ms;           // -1: none
    const char *late;            // said when the bound has passed
    int stop_ms;                 // for its end after the stop command
    bool control_proves_meeting; // qox-ctrl's status 0 shows that the pair met
    // Says why the alarm half ended (how) before the meeting; prints the tail.
    void (*explain_early_end)(const pair_run &run, const char *how);
    // Says that qox-ctrl ended (how) before the alarm half was known to run.
    void (*explain_unmet_control)(const pair_run &run, const char *how);
};
extern const alarm_half LOCAL_ALARM;
extern const alarm_half REMOTE_ALARM;
void init_pair_run(pair_run &run, const alarm_half &half);
// terminal: the user's settings, for the time the job is stopped.
void supervise(pair_run &run, const saved_terminal &terminal);
void end_children(pair_run &run);

// programs.cpp: the two programs started on the private FIFO pair.
bool start_control(pair_run &run, const char *path, const sigset_t &keep_ignored);
// The command FIFO's write end, for the stop command, once qox-alrm reads.
void open_command_end(pair_run &run);

// remote_command.cpp: the ssh command line of --remote.
struct ssh_command {
    char *argv[72];        // the words of --ssh, -T -e none --, HOST, the far command
    char words[4096];      // the words' text
    char far[PATH_MAX * 2 + 64];   // the far command, for the far shell
    char path[PATH_MAX];   // where the program of argv[0] is
};
// Says why when it cannot be made.
bool build_ssh_command(const pair_options &options, ssh_command &command);
// text in single quotes for a POSIX shell, each ' as '\''; false when it
// does not fit in size.
bool quote_for_shell(const char *text, char *quoted, size_t size);

// carried_log.cpp: ssh's standard error on a pipe, copied into alarm.log by
// every wait, and what it said.
// Copies from fd into log (both the launcher's) from now on.
void carry_log(int fd, int log);
// Reads what is left, up to timeout_ms, once the carrier has ended.
void drain_carried_log(int timeout_ms);
// The far side has said FAR_ALARM_RUNS.
bool far_alarm_runs(void);
// The last "qox-pair: " line of the far side and the last other line, as
// seen (printable only); "" when none.
const char *far_own_line(void);
const char *far_other_line(void);
// Feeds bytes as if read: for the scan alone.
void scan_carried(const char *bytes, size_t length);
void forget_carried(void);

// serve.cpp: the far half, --serve: qox-alrm on a private FIFO pair of its
// own, relayed over standard input and output. Returns the exit status.
int serve(const pair_options &options, const char *argv0, const sigset_t &inherited_ignored);
// What the far side says once the first event has gone out, after
// "qox-pair: ": "qox-alrm runs on HOST in DIR". The near side waits for it.
extern const char FAR_ALARM_RUNS[];   // "qox-alrm runs on "

// leg.cpp: one direction of bytes, in the one wait.
struct leg {
    int from, to;
    char bytes[512];
    size_t length, sent;
    bool from_ended;   // end of file or an error on from
    bool to_failed;    // a write to to failed
    void (*first_read)(void);   // called once, before the first bytes read are passed on
};
bool holds_bytes(const leg &l);
// What to wait for on l, into fds (at most 2); how many.
int watch_leg(const leg &l, pollfd *fds);
// Reads or writes what the wait found ready.
void serve_leg(leg &l, const pollfd *fds, int n);

// relay.cpp: the bytes both ways, in the one wait.
struct relay_fds {
    int in;         // the carrier's bytes in: commands for qox-alrm
    int commands;   // the command FIFO's write end, non-blocking
    int events;     // the event FIFO's read end, non-blocking
    int out;        // the carrier's bytes out: events from qox-alrm
};
enum relay_end {
    RELAY_INPUT_ENDED,     // end of input, or a failed write to out: the carrier is gone
    RELAY_ALARM_ENDED,     // qox-alrm ended; its last events were passed on
    RELAY_SIGNAL,          // a signal asked to end; *signal_taken has it
};
// first_event is called once the first event (the start event) has come,
// before it is passed on: qox-alrm is past its opens and runs.
relay_end relay(child &alarm, const relay_fds &fds, void (*first_event)(void));

// finish.cpp: the exit status, the report and the logs.
int finish_run(pair_run &run, const pair_options &options, int logs_fd);
