// The keyboard thread: d, e, p and r go to the alarm program as they are;
// q, a failed send, or the end of standard input stop both programs.
#include "control_shared.h"

#include "lifecycle.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "wire_bytes.h"

#include <stdio.h>

namespace {

int keys_exit_value = 0;

bool is_command_key(int key)
{
    return key == CMD_DISABLE || key == CMD_ENABLE || key == CMD_LONGER || key == CMD_SHORTER;
}

void report_lost_command(void)
{
    fprintf(stderr, "ERROR(%s) Cannot send command to alarm program, exit program\n", "keyboard_thread");
    keys_exit_value = 1;
}

}  // namespace

void *keyboard_thread(void *arg)
{
    barrier_wait();
    shared_data *d = static_cast<shared_data *>(arg);

    for (;;) {
        const int key = getchar();
        // No key can come after the end of standard input (or an error on
        // it), and nothing else would end the program: stop as on "q".
        if (key == EOF || key == 'q')
            break;
        if (!is_command_key(key))
            continue;
        const char command = static_cast<char>(key);
        if (io_putc(d->fd_out, command) != 1) {
            report_lost_command();
            break;
        }
        pthread_mutex_lock(d->mtx);
        d->sent = command;
        pthread_cond_broadcast(d->cond);
        pthread_mutex_unlock(d->mtx);
    }

    // One hold: quit, the stop command and the wake-up, nothing between.
    pthread_mutex_lock(d->mtx);
    d->quit = true;
    if (io_putc(d->fd_out, CMD_STOP) != 1)
        report_lost_command();
    pthread_cond_broadcast(d->cond);
    pthread_mutex_unlock(d->mtx);

    log_thread_exit(__func__);
    return &keys_exit_value;
}
