// The event sender: the start event once, then one alarm event for every
// return from its wait while the program is not stopping.
#include "alarm_shared.h"

#include "lifecycle.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "wire_bytes.h"

#include <stdio.h>

namespace {
int writer_exit_value = 0;
}

void *out_pipe_thread(void *arg)
{
    barrier_wait();
    shared_data *d = static_cast<shared_data *>(arg);

    pthread_mutex_lock(d->mtx);
    bool stopping = d->quit;
    pthread_mutex_unlock(d->mtx);

    bool send_failed = io_putc(d->fd_out, EVT_START) != 1;
    while (!send_failed && !stopping) {
        fprintf(stderr, "DEBUG(%s): error: %d quit: %d\n", __func__, send_failed ? 1 : 0, stopping ? 1 : 0);

        pthread_mutex_lock(d->mtx);
        // A stop set while this thread was sending finds it here: no wait.
        if (!d->quit)
            pthread_cond_wait(d->cond, d->mtx);
        stopping = d->quit;
        pthread_mutex_unlock(d->mtx);

        if (!stopping)
            send_failed = io_putc(d->fd_out, EVT_ALARM) != 1;
    }

    // The peer is gone: the whole program stops.
    if (send_failed) {
        pthread_mutex_lock(d->mtx);
        d->quit = true;
        pthread_cond_broadcast(d->cond);
        pthread_mutex_unlock(d->mtx);
    }

    log_thread_exit(__func__);
    return &writer_exit_value;
}
