// The output thread: one redraw of the status line per wake-up, and a last
// one once the program stops.
#include "control_shared.h"

#include "lifecycle.h"
#include "thread_barrier.h"

#include <stdio.h>

namespace {
int output_exit_value = 0;
}

void *output_thread(void *arg)
{
    barrier_wait();
    shared_data *d = static_cast<shared_data *>(arg);

    bool stopping = false;
    while (!stopping) {
        pthread_mutex_lock(d->mtx);
        // A stop set while this thread was drawing finds it here: no wait.
        if (!d->quit)
            pthread_cond_wait(d->cond, d->mtx);
        stopping = d->quit;
        printf("\rAlarm counter: %10i   Received: %c   Sent: %c", d->alarm_counter, d->received, d->sent);
        fflush(stdout);
        pthread_mutex_unlock(d->mtx);
    }

    log_thread_exit(__func__);
    return &output_exit_value;
}
