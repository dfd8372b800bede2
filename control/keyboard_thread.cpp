#include "control.h"

#include "protocol.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "thread_exit.h"

#include <errno.h>
#include <stdio.h>

static int exit_value;

static void report_send_failure(void)
{
    fprintf(stderr, "ERROR(%s) Cannot send command to alarm program, exit program\n", "keyboard_thread");
    exit_value = 1;
}

static int next_key(void)
{
    for (;;) {
        const int key = getchar();
        if (key != EOF || !ferror(stdin) || errno != EINTR)
            return key;
        clearerr(stdin);
    }
}

// Reads keys until "q", the end of standard input or a failed send.
static void forward_keys(shared_data &data)
{
    // Modelled in model/control.pml (keyboard_thread)
    for (;;) {
        const int key = next_key();
        if (key == EOF) {
            if (ferror(stdin))
                exit_value = 1;
            return;
        }
        if (key == KEY_QUIT)
            return;
        const char command = command_for_key(key);
        if (command == 0)
            continue;
        if (io_putc(data.fd_out, command) != 1) {
            report_send_failure();
            return;
        }
        pthread_mutex_lock(&data.mtx);
        data.sent = command;
        pthread_cond_broadcast(&data.cond);
        pthread_mutex_unlock(&data.mtx);
    }
}

// Quit, stop command and wake-up in one hold of mtx, so nothing is drawn or
// counted in between. sent keeps its value: the line never shows the stop.
static void quit_sequence(shared_data &data)
{
    pthread_mutex_lock(&data.mtx);
    data.quit = true;
    if (io_putc(data.fd_out, COMMAND_STOP) != 1)
        report_send_failure();
    pthread_cond_broadcast(&data.cond);
    pthread_mutex_unlock(&data.mtx);
}

// The keyboard command sender.
void *keyboard_thread(void *arg)
{
    shared_data &data = *static_cast<shared_data *>(arg);
    barrier_wait();
    forward_keys(data);
    quit_sequence(data);
    log_thread_exit("keyboard_thread");
    return &exit_value;
}
