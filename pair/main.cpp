// qox-pair: runs qox-alrm and qox-ctrl together on this terminal, over a
// fresh private FIFO pair, and supervises both to the end.
#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// A closed 0, 1 or 2 would be taken by the next file opened, and the
// programs would read or write it as their standard stream.
static void open_missing_std_fds(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

struct set_up {
    pair_options options;
    launch_plan plan;
    ssh_command ssh;   // with --remote
    int logs_fd;
};

// --remote needs qox-ctrl here and the ssh program.
static bool prepare_remote(const char *argv0, set_up &setup)
{
    return locate_program("qox-ctrl", setup.options.bin_dir, argv0, setup.plan.paths.control) &&
           build_ssh_command(setup.options, setup.ssh) && find_command(setup.ssh.argv[0], setup.ssh.path);
}

// Everything that can fail before anything is made. Returns -1 to go on,
// else the exit status.
static int prepare(int argc, char *argv[], set_up &setup)
{
    setup.logs_fd = -1;
    switch (parse_options(argc, argv, setup.options)) {
    case PARSE_DONE:
        return 0;
    case PARSE_USAGE_ERROR:
        return 2;
    case PARSE_RUN:
        break;
    }
    // The far half finds its qox-alrm itself.
    if (setup.options.serve)
        return -1;
    if (setup.options.remote ? !prepare_remote(argv[0], setup)
                             : !locate_programs(setup.options.bin_dir, argv[0], setup.plan.paths))
        return 2;
    if (setup.options.logs_dir && (setup.logs_fd = open_logs_dir(setup.options.logs_dir)) < 0)
        return 2;
    return -1;
}

int main(int argc, char *argv[])
{
    open_missing_std_fds();
    sigset_t inherited_ignored;
    catch_signals(inherited_ignored);
    static set_up setup;
    setup.plan.keep_ignored = inherited_ignored;
    setup.plan.ssh = &setup.ssh;
    const int early = prepare(argc, argv, setup);
    if (early >= 0)
        return early;
    if (setup.options.serve)
        return serve(setup.options, argv[0], inherited_ignored);

    saved_terminal terminal;
    if (!save_terminal(terminal))
        return 2;
    pair_run run;
    init_pair_run(run, setup.options.remote ? REMOTE_ALARM : LOCAL_ALARM);
    if (!make_private_dir(run.dir, "qox-pair"))
        return 2;
    if (!setup.options.quiet)
        print_help_line();
    hold_messages();
    if (run.half->start(run, setup.plan))
        supervise(run, terminal);
    end_children(run);
    restore_terminal(terminal);
    end_status_line();
    release_messages();
    return finish_run(run, setup.options, setup.logs_fd);
}
