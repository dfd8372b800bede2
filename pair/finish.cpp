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

// The first ERROR line of a program's log, with the program and its end:
// the reason, in its own words, that a status alone does not give.
static void report_error_line(const child &program, const char *log, const char *line)
{
    char how[128] = "not seen to end";
    if (program.ended)
        describe_end(program.how, program.value, how, sizeof how);
    say("%s ended (%s); %s says \"%s\"", program.name, how, log, line);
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
    char alarm_error[512], control_error[512];
    const bool alarm_erred = first_error_line(run.dir.fd, ALARM_LOG, alarm_error, sizeof alarm_error);
    const bool control_erred = first_error_line(run.dir.fd, CONTROL_LOG, control_error, sizeof control_error);
    const bool errors = alarm_erred || control_erred;
    if ((errors || run.alarm_killed) && status == 0)
        status = 1;
    if (run.late)
        say("%s", run.half->late);
    report_program_end(run);
    if (run.alarm_killed)
        say("%s did not end within %d s of the stop and was killed", run.alarm.name, run.half->stop_ms / 1000);
    if (alarm_erred)
        report_error_line(run.alarm, ALARM_LOG, alarm_error);
    if (control_erred)
        report_error_line(run.control, CONTROL_LOG, control_error);
    const bool failed =
        errors || run.alarm_killed || run.end == END_LOST_PEER || run.end == END_EARLY || run.end == END_SETUP;
    // A set-up that failed before either log was made leaves nothing to keep.
    if ((options.logs_dir || failed) && holds_a_log(run.dir.fd))
        return keep_logs(run, options, logs_fd, status);
    remove_private_dir(run.dir);
    return status;
}
