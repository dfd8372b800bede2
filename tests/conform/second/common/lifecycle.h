// What the two programs' main functions have in common: choosing the FIFO
// paths, meeting the peer at the opens, starting and joining the workers,
// and what every worker writes last. The mutex, the condition variable and
// the order of the steps stay in each main.
#ifndef QOX_SECOND_LIFECYCLE_H
#define QOX_SECOND_LIFECYCLE_H

#include <pthread.h>
#include <time.h>

struct fifo_paths {
    const char *read_path;
    const char *write_path;
};

// The first argument is the FIFO read, the second the FIFO written; a
// missing one takes the default, further ones are ignored.
fifo_paths paths_from_args(int argc, char **argv, const char *read_default, const char *write_default);

// Opens the read FIFO, then the write FIFO (also when the first failed),
// each announced before and completed with "done" after. A FIFO that did
// not open ends the process with status 100.
void meet_peer(const fifo_paths &paths, int *fd_in, int *fd_out);

// A write into a FIFO nobody reads fails instead of ending the process.
void keep_broken_pipes_quiet(void);

struct worker_row {
    const char *label;          // as main names it in its log
    void *(*body)(void *);
    pthread_t handle;
    bool running;               // the creation succeeded
};

// Creates every row in order with the record as argument, one log line
// each; returns how many could not be created.
int launch_workers(worker_row *rows, int count, void *record);

// Joins every row in order, two log lines each.
void collect_workers(worker_row *rows, int count);

// The last line of every worker body.
void log_thread_exit(const char *function);

// A reader's pass lasts the whole wait even when the FIFO reports at once
// that it has nothing (its writer gone): without this a reader would spin.
void pass_begin(struct timespec *began);
void pass_sleep_out(const struct timespec *began, int wait_ms);

#endif
