/*
 * Takes a main from its arguments through opens and thread creation to the joins, and lets a FIFO
 * reader stretch a short pass to full length. The descriptors must be stored before the workers
 * start, because they read them from the shared record without a lock. The rows and the record
 * stay the caller's and have to outlive the joins.
 */
#include "lifecycle.h"

#include "tav_io_nonblock.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

const int STATUS_NO_FIFO = 100;

fifo_paths paths_from_args(int argc, char **argv, const char *read_default, const char *write_default)
{
    fifo_paths paths;
    paths.read_path = argc >= 2 ? argv[1] : read_default;
    paths.write_path = argc >= 3 ? argv[2] : write_default;
    return paths;
}

void meet_peer(const fifo_paths &paths, int *fd_in, int *fd_out)
{
    fprintf(stderr, "DEBUG(%s) io_open_read(%s) ... ", "main", paths.read_path);
    *fd_in = io_open_read(paths.read_path);
    fprintf(stderr, "done\n");

    // The peer's read open ends this wait, whichever of the two came first.
    fprintf(stderr, "DEBUG(%s) io_open_write(%s)", "main", paths.write_path);
    *fd_out = io_open_write(paths.write_path);
    fprintf(stderr, "done\n");

    // When both opens failed, the read path is the one reported.
    const char *missing = NULL;
    if (*fd_in == -1)
        missing = paths.read_path;
    else if (*fd_out == -1)
        missing = paths.write_path;
    if (missing) {
        fprintf(stderr, "ERROR(%s) Cannot open named pipe port %s\n", "main", missing);
        exit(STATUS_NO_FIFO);
    }
}

void keep_broken_pipes_quiet(void)
{
    // The setting is process-wide; a worker then sees the broken pipe as a write returning -1,
    // which io_putc passes on.
    signal(SIGPIPE, SIG_IGN);
}

int launch_workers(worker_row *rows, int count, void *record)
{
    int failed = 0;
    for (int i = 0; i < count; i++) {
        rows[i].running = pthread_create(&rows[i].handle, NULL, rows[i].body, record) == 0;
        if (!rows[i].running)
            failed++;
        fprintf(stderr, "INFO(%s) Create thread '%s' %s\n", "main", rows[i].label, rows[i].running ? "OK" : "FAIL");
    }
    return failed;
}

// Needs a launch that returned 0: running is not consulted here, and joining a handle that was
// never created is undefined. Each body must return the address of an int that outlives its
// thread, or NULL.
void collect_workers(worker_row *rows, int count)
{
    for (int i = 0; i < count; i++) {
        fprintf(stderr, "INFO(%s) Call join to the thread %s\n", "main", rows[i].label);
        void *returned = NULL;
        const bool joined = pthread_join(rows[i].handle, &returned) == 0;
        // A failed join hands back no exit value; -1 is none a body returns.
        const int value = joined && returned ? *static_cast<int *>(returned) : -1;
        fprintf(stderr, "INFO(%s) Joining the thread %s has been %s - exit value %i\n", "main", rows[i].label,
                joined ? "OK" : "FAIL", value);
    }
}

void log_thread_exit(const char *function)
{
#if defined(__FreeBSD__)
    // pthread_t is a pointer there.
    fprintf(stderr, "DEBUG(%s) Exit thread %p\n", function, static_cast<void *>(pthread_self()));
#else
    fprintf(stderr, "DEBUG(%s) Exit thread %ld\n", function, static_cast<long>(pthread_self()));
#endif
}

void pass_begin(struct timespec *began)
{
    clock_gettime(CLOCK_MONOTONIC, began);
}

void pass_sleep_out(const struct timespec *began, int wait_ms)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative: from 4.9 s to 5.1 s gives 1000000000 - 800000000,
    // so 200 ms spent and, of a 500 ms wait, 300 ms left.
    const long long spent_ns = (now.tv_sec - began->tv_sec) * 1000000000LL + (now.tv_nsec - began->tv_nsec);
    const long long left_ns = wait_ms * 1000000LL - spent_ns;
    if (left_ns <= 0)
        return;
    struct timespec rest;
    rest.tv_sec = static_cast<time_t>(left_ns / 1000000000LL);
    rest.tv_nsec = static_cast<long>(left_ns % 1000000000LL);
    nanosleep(&rest, NULL);
}
