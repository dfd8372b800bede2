// qox-ctrl: turns key presses into commands and counts the alarm events.
#include "control.h"
#include "terminal.h"

#include "program_frame.h"

int main(int argc, char *argv[])
{
    static const program control = {"/tmp/qox-ctrl.in", "/tmp/qox-alrm.in", terminal_raw_mode};
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    shared_data data = {false, -1, -1, 0, '?', '?', mtx, cond};
    thread_row threads[THREAD_ROWS] = {
        {"Input", in_pipe_thread, {}},
        {"Keyboad", keyboard_thread, {}},
        {"Output", output_thread, {}},
    };
    return program_main(argc, argv, control, threads, data);
}
