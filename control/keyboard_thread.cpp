#include "control.h"

#include "protocol.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "thread_exit.h"

#include <stdio.h>

static int exit_value;

static void log_send_failure(void)
{
    fprintf(stderr, "ERROR(%s) Cannot send command to alarm program, exit program\n", "keyboard_thread");
}

// Reads keys until "q", the end of standard input or a failed send. False
// after a read error or a failed send.
static bool forward_keys(shared_data &data)
{
    // Modelled in model/control.pml (keyboard_thread)
    for (;;) {
        // No signal handler is ever installed, so getchar never fails with
        // EINTR: the kernel restarts the read after a stop and continue.
        const int key = getchar();
        if (key == EOF)
            return !ferror(stdin);
        if (key == KEY_QUIT)
            return true;
        const char command = command_for_key(key);
        if (command == 0)
            continue;
        if (io_putc(data.fd_out, command) != 1) {
            log_send_failure();
            return false;
        }
        pthread_mutex_lock(&data.mtx);
        data.sent = command;
        pthread_cond_broadcast(&data.cond);
        pthread_mutex_unlock(&data.mtx);
    }
}

// Quit, stop command and wake-up in one hold of mtx, so nothing is drawn or
// counted in between. sent keeps its value: the line never shows the stop.
// False when the stop command could not be written.
static bool quit_sequence(shared_data &data)
{
    pthread_mutex_lock(&data.mtx);
    data.quit = true;
    const bool sent = io_putc(data.fd_out, COMMAND_STOP) == 1;
    if (!sent)
        log_send_failure();
    pthread_cond_broadcast(&data.cond);
    pthread_mutex_unlock(&data.mtx);
    return sent;
}

// The keyboard command sender. Its exit value is 1 once a read of standard
// input or a write of a command has failed.
void *keyboard_thread(void *arg)
{
    shared_data &data = *static_cast<shared_data *>(arg);
    barrier_wait();
    const bool keys_ok = forward_keys(data);
    const bool stop_sent = quit_sequence(data);
    if (!keys_ok || !stop_sent)
        exit_value = 1;
    log_thread_exit("keyboard_thread");
    return &exit_value;
}
