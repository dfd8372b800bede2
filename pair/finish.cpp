// The exit status, the report and the logs.
#include "pair.h"

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

static const int TAIL_LINES = 5;

// A signal taken in any wait, the stop's included, is the status.
static int status_of(const pair_run &run)
{
    if (signal_taken())
        return 128 + signal_taken();
    switch (run.end) {
    case END_CONTROL:
        return run.control.how == CLD_EXITED ? run.control.value : 128 + run.control.value;
    case END_LOST_PEER:
        return 1;
    default:
        return 2;
    }
}

// The one line about a program that ended on its own, and its last lines.
static void report_program_end(const pair_run &run)
{
    if (run.end != END_LOST_PEER && run.end != END_EARLY)
        return;
    char how[128];
    describe_end(run.first->how, run.first->value, how, sizeof how);
    if (run.end == END_EARLY && run.first == &run.alarm)
        return run.half->explain_early_end(run, how);
    if (run.end == END_EARLY)
        return run.half->explain_unmet_control(run, how);
    say("%s ended while %s ran (%s); %s was stopped", run.alarm.name, run.control.name, how, run.control.name);
    print_log_tail(run.dir.fd, ALARM_LOG, TAIL_LINES);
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
    if ((errors || run.alarm_killed) && status == 0)
        status = 1;
    if (run.late)
        say("%s", run.half->late);
    report_program_end(run);
    if (run.alarm_killed)
        say("%s did not end within %d s of the stop and was killed", run.alarm.name, run.half->stop_ms / 1000);
    if (errors)
        say("a log has an ERROR line");
    const bool failed =
        errors || run.alarm_killed || run.end == END_LOST_PEER || run.end == END_EARLY || run.end == END_SETUP;
    if (options.logs_dir || failed)
        return keep_logs(run, options, logs_fd, status);
    remove_private_dir(run.dir);
    return status;
}
