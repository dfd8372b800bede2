// The command receiver: every byte of the command FIFO is logged, and the
// five command bytes act on the record.
#include "alarm_shared.h"

#include "lifecycle.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "wire_bytes.h"

#include <stdio.h>

namespace {

int reader_exit_value = 0;

// Holding mtx. Returns whether the byte stops the program.
bool obey(shared_data *d, char byte)
{
    switch (byte) {
    case CMD_STOP:
        d->quit = true;
        pthread_cond_broadcast(d->cond);
        return true;
    case CMD_DISABLE:
        d->enabled = false;
        break;
    case CMD_ENABLE:
        // Also when already on: one more event at once.
        d->enabled = true;
        pthread_cond_broadcast(d->cond);
        break;
    case CMD_LONGER: {
        const int longer = d->period + PERIOD_STEP;
        d->period = longer > PERIOD_MOST ? PERIOD_MOST : longer;
        break;
    }
    case CMD_SHORTER: {
        const int shorter = d->period - PERIOD_STEP;
        d->period = shorter < PERIOD_LEAST ? PERIOD_LEAST : shorter;
        break;
    }
    default:
        break;
    }
    return false;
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
        if (got != 1)
            continue;

        fprintf(stderr, "INFO(%s): received: %c\n", __func__, byte);
        pthread_mutex_lock(d->mtx);
        if (obey(d, byte))
            stopping = true;
        pthread_mutex_unlock(d->mtx);
    }

    log_thread_exit(__func__);
    return &reader_exit_value;
}
