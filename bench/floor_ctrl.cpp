// The bare control: reads a key and writes it, polls and reads a byte,
// redraws with printf and fflush, under one lock and one condition variable
// like qox-ctrl, with nothing of its own code. floor_ctrl READ WRITE.
#include "floor_common.h"

#include <termios.h>

// Passes the keys d, e, p and r to the command FIFO and shows the events that come back on one
// redrawn line. The keyboard and reader threads change s under mtx and broadcast cond; the output
// thread waits on it and prints. A 'q', the end of input or a failed write makes the keyboard
// thread set quit, which ends the others.
static struct {
    int quit;
    int fd_in;
    int fd_out;
    int alarm_counter;
    char sent;
    char received;
    pthread_mutex_t mtx;
    pthread_cond_t cond;
} s = {0, -1, -1, 0, '?', '?', PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};

static int exit_value;
static struct termios saved;

static void terminal(int restore)
{
    // floor_main passes 0 before the threads start and 1 after they are joined, so saved is filled
    // before it is used.
    if (restore) {
        tcsetattr(0, TCSANOW, &saved);
        return;
    }
    struct termios raw;
    tcgetattr(0, &raw);
    saved = raw;
    cfmakeraw(&raw);
    // cfmakeraw turns output processing off; with it back on, a newline in a log line can still
    // return the cursor to the first column.
    raw.c_oflag |= OPOST;
    tcsetattr(0, TCSANOW, &raw);
}

static int on_event(char byte)
{
    floor_extra_cost();
    pthread_mutex_lock(&s.mtx);
    if (byte == 'x' || byte == 'i') {
        // Adds 1 for 'x' and 0 for 'i', which is shown but not counted.
        s.alarm_counter += byte == 'x';
        s.received = byte;
        pthread_cond_broadcast(&s.cond);
    } else {
        floor_log("WARN(%s) Received unexpected char\n", "in_pipe_thread");
    }
    pthread_mutex_unlock(&s.mtx);
    return 0;
}

static void *in_pipe_thread(void *)
{
    pthread_barrier_wait(&floor_barrier);
    floor_read_until_quit(s.fd_in, &s.mtx, &s.quit, on_event);
    floor_exit_line("in_pipe_thread");
    return &exit_value;
}

static void *keyboard_thread(void *)
{
    pthread_barrier_wait(&floor_barrier);
    char key;
    while (read(0, &key, 1) == 1 && key != 'q') {
        if (key != 'd' && key != 'e' && key != 'p' && key != 'r')
            continue;
        floor_extra_cost();
        if (write(s.fd_out, &key, 1) != 1) {
            floor_log("ERROR(%s) Cannot send command to alarm program, exit program\n", "keyboard_thread");
            exit_value = 1;
            break;
        }
        pthread_mutex_lock(&s.mtx);
        s.sent = key;
        pthread_cond_broadcast(&s.cond);
        pthread_mutex_unlock(&s.mtx);
    }
    const char stop = 'b';
    pthread_mutex_lock(&s.mtx);
    // Quit and the 'b' share one hold of the lock, so a thread that sees quit knows the write was
    // already tried.
    s.quit = 1;
    if (write(s.fd_out, &stop, 1) != 1)
        exit_value = 1;
    pthread_cond_broadcast(&s.cond);
    pthread_mutex_unlock(&s.mtx);
    floor_exit_line("keyboard_thread");
    return &exit_value;
}

static void *output_thread(void *)
{
    pthread_barrier_wait(&floor_barrier);
    int quit = 0;
    while (!quit) {
        pthread_mutex_lock(&s.mtx);
        if (!s.quit)
            pthread_cond_wait(&s.cond, &s.mtx);
        quit = s.quit;
        // Broadcasts close together may share one redraw; the counter still includes each 'x'.
        printf("\rAlarm counter: %10i   Received: %c   Sent: %c", s.alarm_counter, s.received, s.sent);
        fflush(stdout);
        pthread_mutex_unlock(&s.mtx);
    }
    floor_exit_line("output_thread");
    return &exit_value;
}

int main(int argc, char **argv)
{
    struct floor_row rows[3] = {
        {"Input", in_pipe_thread, 0},
        {"Keyboad", keyboard_thread, 0},
        {"Output", output_thread, 0},
    };
    return floor_main(argc, argv, rows, &s.fd_in, &s.fd_out, terminal, NULL);
}
