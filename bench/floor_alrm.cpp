// The bare alarm: the same threads, lock, broadcasts, FIFO bytes and log
// lines as qox-alrm, with nothing of its own code. floor_alrm READ WRITE.
#include "floor_common.h"

#include <sys/prctl.h>

// Writes an 'x' to the output FIFO once a period while enabled, under commands read from the input
// FIFO. Three threads share s under mtx: the timer sleeps and broadcasts cond, the reader changes
// period, enabled or quit, and the writer waits on cond and sends a byte when woken. floor_main
// opens both FIFOs into s before it starts the threads.
static struct {
    int quit;
    int fd_in;
    int fd_out;
    int period;
    int enabled;
    pthread_mutex_t mtx;
    pthread_cond_t cond;
} s = {0, -1, -1, 408, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};

static int exit_value;

static void *alarm_thread(void *)
{
    pthread_barrier_wait(&floor_barrier);
    prctl(PR_SET_TIMERSLACK, 1UL);   // as qox-alrm's timer does
    pthread_mutex_lock(&s.mtx);
    int quit = s.quit;
    int period = s.period;
    pthread_mutex_unlock(&s.mtx);
    while (!quit) {
        floor_extra_cost();
        // Sleeps the period read before it, so a change counts from the next sleep: an 'r' during
        // the first 408 ms makes the second 398.
        usleep((useconds_t)period * 1000);
        pthread_mutex_lock(&s.mtx);
        quit = s.quit;
        period = s.period;
        floor_log("INFO(%s): period: %d enabled: %d\n", "alarm_thread", period, s.enabled);
        if (s.enabled)
            pthread_cond_broadcast(&s.cond);
        pthread_mutex_unlock(&s.mtx);
    }
    floor_exit_line("alarm_thread");
    return &exit_value;
}

static int on_command(char byte)
{
    floor_log("INFO(%s): received: %c\n", "in_pipe_thread", byte);
    pthread_mutex_lock(&s.mtx);
    switch (byte) {
    case 'b': s.quit = 1; pthread_cond_broadcast(&s.cond); break;
    case 'd': s.enabled = 0; break;
    // The broadcast wakes the writer at once, so enabling sends an 'x' without waiting for the
    // timer.
    case 'e': s.enabled = 1; pthread_cond_broadcast(&s.cond); break;
    case 'p': s.period = s.period + 10 > 2000 ? 2000 : s.period + 10; break;
    // Stops at 10: from 408, 39 steps reach 18 and the next gives 8, raised to 10.
    case 'r': s.period = s.period - 10 < 10 ? 10 : s.period - 10; break;
    default: break;
    }
    pthread_mutex_unlock(&s.mtx);
    return byte == 'b';
}

static void *in_pipe_thread(void *)
{
    pthread_barrier_wait(&floor_barrier);
    floor_read_until_quit(s.fd_in, &s.mtx, &s.quit, on_command);
    floor_exit_line("in_pipe_thread");
    return &exit_value;
}

static void *out_pipe_thread(void *)
{
    pthread_barrier_wait(&floor_barrier);
    pthread_mutex_lock(&s.mtx);
    int quit = s.quit;
    pthread_mutex_unlock(&s.mtx);
    const char start = 'i', alarm = 'x';
    int failed = write(s.fd_out, &start, 1) != 1;
    while (!failed && !quit) {
        floor_log("DEBUG(%s): error: %d quit: %d\n", "out_pipe_thread", failed, quit);
        pthread_mutex_lock(&s.mtx);
        // A quit broadcast before this wait would not wake it, so the flag is checked first under
        // the same lock.
        if (!s.quit)
            pthread_cond_wait(&s.cond, &s.mtx);
        quit = s.quit;
        pthread_mutex_unlock(&s.mtx);
        if (!quit) {
            floor_extra_cost();
            failed = write(s.fd_out, &alarm, 1) != 1;
        }
    }
    // floor_main ignores SIGPIPE, so a peer that has gone shows as a failed write; quit then ends
    // the other threads.
    if (failed) {
        pthread_mutex_lock(&s.mtx);
        s.quit = 1;
        pthread_cond_broadcast(&s.cond);
        pthread_mutex_unlock(&s.mtx);
    }
    floor_exit_line("out_pipe_thread");
    return &exit_value;
}

int main(int argc, char **argv)
{
    struct floor_row rows[3] = {
        {"Alarm", alarm_thread, 0},
        {"Input", in_pipe_thread, 0},
        {"Output", out_pipe_thread, 0},
    };
    return floor_main(argc, argv, rows, &s.fd_in, &s.fd_out, NULL, NULL);
}
