#include "pair.h"

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

static const int TAIL_LINES = 5;

static int status_of(const pair_run &run)
{
    switch (run.end) {
    case END_CONTROL:
        return run.control.how == CLD_EXITED ? run.control.value : 128 + run.control.value;
    case END_SIGNAL:
        return 128 + run.signal;
    case END_LOST_PEER:
        return 1;
    default:
        return 2;
    }
}

// ssh that ended before the far qox-alrm ran: its last line says why, in
// ssh's words ("Permission denied") or the far qox-pair's.
static void report_far_start_failed(const pair_run &run, const char *how)
{
    static const char OURS[] = "qox-pair: ";
    char reason[512];
    if (!last_log_line(run.dir.fd, ALARM_LOG, reason, sizeof reason))
        snprintf(reason, sizeof reason, "no message");
    const bool far_qox_pair = strncmp(reason, OURS, sizeof OURS - 1) == 0;
    say("ssh ended before qox-alrm ran on the far host (%s): %s", how, reason + (far_qox_pair ? sizeof OURS - 1 : 0));
}

// The one line about a program that ended on its own, and its last lines.
static void report_program_end(const pair_run &run)
{
    if (run.end != END_LOST_PEER && run.end != END_EARLY)
        return;
    char how[128];
    describe_end(run.first->how, run.first->value, how, sizeof how);
    if (run.end == END_EARLY && run.remote && run.first == &run.alarm)
        return report_far_start_failed(run, how);
    if (run.end == END_LOST_PEER)
        say("%s ended while %s ran (%s); %s was stopped", run.alarm.name, run.control.name, how, run.control.name);
    else
        say("%s ended before the pair met (%s)", run.first->name, how);
    print_log_tail(run.dir.fd, run.first == &run.alarm ? ALARM_LOG : CONTROL_LOG, TAIL_LINES);
}

// Into --logs DIR when asked; failing that, or unasked, in the private
// directory, which then stays.
static int keep_logs(pair_run &run, const pair_options &options, int logs_fd, int status)
{
    if (options.logs_dir) {
        if (copy_logs(run.dir.fd, logs_fd, options.logs_dir)) {
            remove_private_dir(run.dir);
            say("logs in %s", options.logs_dir);
            return status;
        }
        if (status == 0)
            status = 1;
    }
    say("logs kept in %s", run.dir.path);
    return status;
}

int finish_run(pair_run &run, const pair_options &options, int logs_fd)
{
    if (run.dir.fd < 0)
        return status_of(run);
    remove_fifos(run.dir);
    int status = status_of(run);
    const bool errors = log_has_error_line(run.dir.fd, ALARM_LOG) || log_has_error_line(run.dir.fd, CONTROL_LOG);
    if (errors && status == 0)
        status = 1;
    report_program_end(run);
    if (errors)
        say("a log has an ERROR line");
    const bool failed = errors || run.end == END_LOST_PEER || run.end == END_EARLY || run.end == END_SETUP;
    if (options.logs_dir || failed)
        return keep_logs(run, options, logs_fd, status);
    remove_private_dir(run.dir);
    return status;
}
