/*
 * Waits at the barrier, then passes each byte from the event FIFO to the shared record under its
 * mutex until quit is set.
 */
#include "control.h"

#include "pipe_reader.h"
#include "thread_barrier.h"
#include "thread_exit.h"

static int exit_value;

static bool take_event(shared_data &data, char byte)
{
    pthread_mutex_lock(&data.mtx);
    handle_event(data, byte);
    pthread_mutex_unlock(&data.mtx);
    // No event ends the loop; only quit does.
    return false;
}

// The event receiver.
void *in_pipe_thread(void *arg)
{
    shared_data &data = *static_cast<shared_data *>(arg);
    barrier_wait();
    // Its loop (common/pipe_reader.h) is modelled in model/control.pml (in_pipe_thread)
    read_pipe_until_quit(data, take_event);
    log_thread_exit("in_pipe_thread");
    return &exit_value;
}
