// qox-alrm: sends an alarm event every period while enabled, and obeys the
// command bytes that come through its FIFO.
//
// The checks on the mutex and the condition variable guard calls that must
// run in every build, so this file never compiles its assertions out.
#undef NDEBUG
#include <assert.h>

#include "alarm_shared.h"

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
    const fifo_paths paths = paths_from_args(argc, argv, COMMAND_FIFO, EVENT_FIFO);

    shared_data data;
    data.quit = false;
    data.fd_in = -1;
    data.fd_out = -1;
    data.period = PERIOD_FIRST;
    data.enabled = false;
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    data.mtx = &mtx;
    data.cond = &cond;

    meet_peer(paths, &data.fd_in, &data.fd_out);

    assert(pthread_mutex_init(&mtx, NULL) == 0);
    assert(pthread_cond_init(&cond, NULL) == 0);

    worker_row rows[] = {
        {"Alarm", alarm_thread, pthread_t(), false},
        {"Input", in_pipe_thread, pthread_t(), false},
        {"Output", out_pipe_thread, pthread_t(), false},
    };
    const int count = static_cast<int>(sizeof rows / sizeof rows[0]);

    barrier_init(count + 1);
    keep_broken_pipes_quiet();
    // A worker missing, the barrier can never open and the workers that
    // did start wait in it for ever: give up at once, as a failed start.
    if (launch_workers(rows, count, &data) != 0)
        exit(EXIT_FAILURE);

    barrier_wait();
    fprintf(stderr, "INFO(%s) barrier -- all threads started\n", "main");

    collect_workers(rows, count);
    io_close(data.fd_in);
    io_close(data.fd_out);
    return 0;
}
