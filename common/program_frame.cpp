#include "program_frame.h"

#include "tav_io_nonblock.h"
#include "thread_barrier.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

// The initialisation checks must survive every build, NDEBUG included.
#undef NDEBUG
#include <assert.h>

constexpr int EXIT_NO_FIFO = 100;
constexpr int EXIT_NO_THREADS = 101;

void open_dev_null_on_closed_std_fds()
{
    // open takes the lowest free number, and every lower one is open by the
    // time fd is tried, so the new descriptor is fd itself. Should /dev/null
    // itself fail to open there is nobody to tell: run on as started.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

// A peer that has gone must show as a failed write, not end the process; so
// must a standard error whose reader has gone, from the first log line on.
void ignore_sigpipe()
{
    signal(SIGPIPE, SIG_IGN);
}

fifo_pair open_fifo_pair(int argc, char *argv[], const program &prog)
{
    const char *read_path = argc >= 2 ? argv[1] : prog.default_read_path;
    const char *write_path = argc >= 3 ? argv[2] : prog.default_write_path;
    fifo_pair fds;

    fprintf(stderr, "DEBUG(%s) io_open_read(%s) ... ", "main", read_path);
    fds.fd_in = io_open_read(read_path);
    fprintf(stderr, "done\n");

    // Attempted even when the read open failed: this is where the peers meet.
    fprintf(stderr, "DEBUG(%s) io_open_write(%s)", "main", write_path);
    fds.fd_out = io_open_write(write_path);
    fprintf(stderr, "done\n");

    const char *missing = fds.fd_in == -1 ? read_path : fds.fd_out == -1 ? write_path : nullptr;
    if (missing) {
        fprintf(stderr, "ERROR(%s) Cannot open named pipe port %s\n", "main", missing);
        exit(EXIT_NO_FIFO);
    }
    return fds;
}

void init_sync(pthread_mutex_t &mtx, pthread_cond_t &cond)
{
    assert(pthread_mutex_init(&mtx, NULL) == 0);
    assert(pthread_cond_init(&cond, NULL) == 0);
}

void enter_raw_mode(const program &prog)
{
    if (prog.terminal_mode)
        prog.terminal_mode(0);
}

void restore_terminal(const program &prog)
{
    if (prog.terminal_mode)
        prog.terminal_mode(1);
}

static bool start_threads(thread_row (&threads)[THREAD_ROWS], void *shared)
{
    bool all_started = true;
    for (thread_row &row : threads) {
        const bool ok = pthread_create(&row.handle, nullptr, row.body, shared) == 0;
        fprintf(stderr, "INFO(%s) Create thread '%s' %s\n", "main", row.name, ok ? "OK" : "FAIL");
        all_started = all_started && ok;
    }
    return all_started;
}

static void join_threads(thread_row (&threads)[THREAD_ROWS])
{
    for (thread_row &row : threads) {
        fprintf(stderr, "INFO(%s) Call join to the thread %s\n", "main", row.name);
        void *returned = nullptr;
        const bool ok = pthread_join(row.handle, &returned) == 0;
        const int exit_value = ok && returned ? *static_cast<int *>(returned) : -1;
        fprintf(stderr, "INFO(%s) Joining the thread %s has been %s - exit value %i\n", "main",
                row.name, ok ? "OK" : "FAIL", exit_value);
    }
}

bool run_threads(thread_row (&threads)[THREAD_ROWS], void *shared)
{
    barrier_init(THREAD_ROWS + 1);
    // A missing party would leave everybody at the barrier for ever.
    if (!start_threads(threads, shared))
        return false;
    barrier_wait();
    fprintf(stderr, "INFO(%s) barrier -- all threads started\n", "main");
    join_threads(threads);
    return true;
}

void exit_for_unstarted_threads(const program &prog)
{
    fprintf(stderr, "ERROR(%s) Cannot start all threads, exit program\n", "main");
    restore_terminal(prog);
    exit(EXIT_NO_THREADS);
}

void close_fifo_pair(int fd_in, int fd_out)
{
    io_close(fd_in);
    io_close(fd_out);
}
