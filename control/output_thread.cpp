#include "control.h"

#include "thread_barrier.h"
#include "thread_exit.h"

#include <stdio.h>

static int exit_value;

// Redraws the status line once per wake-up, and a last time after quit.
void *output_thread(void *arg)
{
    shared_data &data = *static_cast<shared_data *>(arg);
    barrier_wait();
    bool quit = false;
    // Modelled in model/control.pml (output_thread)
    while (!quit) {
        pthread_mutex_lock(&data.mtx);
        if (!data.quit)
            pthread_cond_wait(&data.cond, &data.mtx);
        quit = data.quit;
        printf("\rAlarm counter: %10i   Received: %c   Sent: %c", data.alarm_counter, data.received, data.sent);
        fflush(stdout);
        pthread_mutex_unlock(&data.mtx);
    }
    log_thread_exit("output_thread");
    return &exit_value;
}
