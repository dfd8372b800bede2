// What both floor programs share: the bare system calls behind opening the
// FIFO pair, logging a line, reading one byte with a time-out and starting
// three threads behind a barrier. Nothing here comes from the programs; it is
// the least that the same work can cost, written straight onto libc.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Read end without waiting for a writer, then blocking like the write end;
// only a FIFO is used, as the programs check.
static int floor_open(const char *path, int flags)
{
    const int fd = open(path, flags | O_NOCTTY | O_SYNC);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// One write per line, as an unbuffered stream makes it.
__attribute__((format(printf, 1, 2))) static void floor_log(const char *format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        (void)!write(2, line, n < (int)sizeof line ? (size_t)n : sizeof line - 1);
}

// One byte within 500 ms. A FIFO whose writer has gone polls ready for ever,
// so an early return without a byte sleeps out the rest of the wait.
static int floor_read_byte(int fd, char *byte)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    struct pollfd entry = {fd, POLLIN | POLLRDNORM, 0};
    const int ready = poll(&entry, 1, 500);
    if (ready > 0 && (entry.revents & (POLLIN | POLLRDNORM)) && read(fd, byte, 1) == 1)
        return 1;
    if (ready != 0) {
        start.tv_sec += start.tv_nsec >= 500000000L ? 1 : 0;
        start.tv_nsec = (start.tv_nsec + 500000000L) % 1000000000L;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &start, NULL);
    }
    return 0;
}

// The reader loop both floors run, as the programs' reader does it: quit is
// sampled under mtx after every wait, a byte read in the pass that first
// sees it is still handed on, and on_byte returns 1 to stop at once.
static void floor_read_until_quit(int fd, pthread_mutex_t *mtx, const int *quit_flag, int (*on_byte)(char))
{
    pthread_mutex_lock(mtx);
    int quit = *quit_flag;
    pthread_mutex_unlock(mtx);
    while (!quit) {
        char byte;
        const int got = floor_read_byte(fd, &byte);
        pthread_mutex_lock(mtx);
        quit = *quit_flag;
        pthread_mutex_unlock(mtx);
        if (got && on_byte(byte))
            quit = 1;
    }
}

// The slowed floor (FLOOR_EXTRA_US > 0, built as floor_*_slowed) spends this
// much CPU on the calling thread at each step of an event, so that the bench
// can be seen to say no; the plain floor compiles it to nothing. CPU is
// counted, not wall time, so that a preemption does not shorten the cost.
#ifndef FLOOR_EXTRA_US
#define FLOOR_EXTRA_US 0
#endif
#if FLOOR_EXTRA_US > 0
static void floor_extra_cost(void)
{
    struct timespec start, now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < FLOOR_EXTRA_US * 1000L);
}
#else
static inline void floor_extra_cost(void) {}
#endif

static pthread_barrier_t floor_barrier;

struct floor_row {
    const char *name;
    void *(*body)(void *);
    pthread_t handle;
};

// Opens read then write FIFO (the write open meets the peer), starts the
// three rows, meets them at the barrier and joins them.
static int floor_main(int argc, char **argv, struct floor_row *rows, int *fd_in, int *fd_out,
                      void (*terminal)(int), void *shared)
{
    if (argc < 3) {
        floor_log("usage: %s READ_FIFO WRITE_FIFO\n", argv[0]);
        return 2;
    }
    floor_log("DEBUG(%s) io_open_read(%s) ... ", "main", argv[1]);
    *fd_in = floor_open(argv[1], O_RDONLY | O_NONBLOCK);
    floor_log("done\n");
    floor_log("DEBUG(%s) io_open_write(%s)", "main", argv[2]);
    *fd_out = floor_open(argv[2], O_WRONLY);
    floor_log("done\n");
    if (*fd_in < 0 || *fd_out < 0) {
        floor_log("ERROR(%s) Cannot open named pipe port %s\n", "main", *fd_in < 0 ? argv[1] : argv[2]);
        exit(100);
    }
    if (terminal)
        terminal(0);
    signal(SIGPIPE, SIG_IGN);
    pthread_barrier_init(&floor_barrier, NULL, 4);
    for (int i = 0; i < 3; i++) {
        const int failed = pthread_create(&rows[i].handle, NULL, rows[i].body, shared);
        floor_log("INFO(%s) Create thread '%s' %s\n", "main", rows[i].name, failed ? "FAIL" : "OK");
        if (failed)
            exit(101);
    }
    pthread_barrier_wait(&floor_barrier);
    floor_log("INFO(%s) barrier -- all threads started\n", "main");
    for (int i = 0; i < 3; i++) {
        floor_log("INFO(%s) Call join to the thread %s\n", "main", rows[i].name);
        void *result = NULL;
        const int failed = pthread_join(rows[i].handle, &result);
        floor_log("INFO(%s) Joining the thread %s has been %s - exit value %i\n", "main", rows[i].name,
                  failed ? "FAIL" : "OK", result ? *(int *)result : -1);
    }
    close(*fd_in);
    close(*fd_out);
    if (terminal)
        terminal(1);
    return 0;
}

static void floor_exit_line(const char *name)
{
    floor_log("DEBUG(%s) Exit thread %ld\n", name, (long)pthread_self());
}
