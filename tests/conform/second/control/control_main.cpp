// qox-ctrl: single keys drive the alarm program; one status line counts
// the alarm events that come back.
//
// The checks on the mutex and the condition variable guard calls that must
// run in every build, so this file never compiles its assertions out.
#undef NDEBUG
#include <assert.h>

#include "control_shared.h"
#include "raw_terminal.h"

#include "lifecycle.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "wire_bytes.h"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const fifo_paths paths = paths_from_args(argc, argv, EVENT_FIFO, COMMAND_FIFO);

    shared_data data;
    data.quit = false;
    data.fd_in = -1;
    data.fd_out = -1;
    data.alarm_counter = 0;
    data.sent = NOTHING_YET;
    data.received = NOTHING_YET;
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    data.mtx = &mtx;
    data.cond = &cond;

    // A FIFO that does not open ends the program here, the terminal untouched.
    meet_peer(paths, &data.fd_in, &data.fd_out);

    assert(pthread_mutex_init(&mtx, NULL) == 0);
    assert(pthread_cond_init(&cond, NULL) == 0);

    terminal_raw_mode(0);

    worker_row rows[] = {
        {"Input", in_pipe_thread, pthread_t(), false},
        {"Keyboad", keyboard_thread, pthread_t(), false},
        {"Output", output_thread, pthread_t(), false},
    };
    const int count = static_cast<int>(sizeof rows / sizeof rows[0]);

    barrier_init(count + 1);
    keep_broken_pipes_quiet();
    // A worker missing, the barrier can never open and the workers that
    // did start wait in it for ever: give up at once, as a failed start,
    // with the terminal as it was found.
    if (launch_workers(rows, count, &data) != 0) {
        terminal_raw_mode(1);
        exit(EXIT_FAILURE);
    }

    barrier_wait();
    fprintf(stderr, "INFO(%s) barrier -- all threads started\n", "main");

    collect_workers(rows, count);
    io_close(data.fd_in);
    io_close(data.fd_out);
    terminal_raw_mode(1);
    return 0;
}
