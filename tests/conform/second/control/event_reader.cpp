// The event receiver: counts the alarm events and notes the last event.
#include "control_shared.h"

#include "lifecycle.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "wire_bytes.h"

#include <stdio.h>

namespace {

int events_exit_value = 0;

// Holding mtx.
void take_event(shared_data *d, char byte)
{
    if (byte == EVT_ALARM) {
        d->alarm_counter++;
    } else if (byte != EVT_START) {
        fprintf(stderr, "WARN(%s) Received unexpected char\n", "in_pipe_thread");
        return;
    }
    d->received = byte;
    pthread_cond_broadcast(d->cond);
}

}  // namespace

void *in_pipe_thread(void *arg)
{
    barrier_wait();
    shared_data *d = static_cast<shared_data *>(arg);

    pthread_mutex_lock(d->mtx);
    bool stopping = d->quit;
    pthread_mutex_unlock(d->mtx);

    while (!stopping) {
        char byte = 0;
        struct timespec began;
        pass_begin(&began);
        const int got = io_getc_timeout(d->fd_in, READ_WAIT_MS, &byte);
        if (got != 1)
            pass_sleep_out(&began, READ_WAIT_MS);

        pthread_mutex_lock(d->mtx);
        stopping = d->quit;
        pthread_mutex_unlock(d->mtx);

        // A byte of the pass that first sees the stop is still taken.
        if (got == 1) {
            pthread_mutex_lock(d->mtx);
            take_event(d, byte);
            pthread_mutex_unlock(d->mtx);
        }
    }

    log_thread_exit(__func__);
    return &events_exit_value;
}
