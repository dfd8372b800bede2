// qox-ctrl: turns key presses into commands and counts the alarm events.
#include "control.h"
#include "terminal.h"

#include "program_frame.h"

int main(int argc, char *argv[])
{
    static const program control = {"/tmp/qox-ctrl.in", "/tmp/qox-alrm.in", terminal_raw_mode};
    // Not on main's stack: a worker whose join failed may still be running
    // when main returns, and must not find its record gone.
    static pthread_mutex_t mtx;
    static pthread_cond_t cond;
    static shared_data data = {false, -1, -1, 0, '?', '?', mtx, cond};
    thread_row threads[THREAD_ROWS] = {
        {"Input", in_pipe_thread, {}},
        {"Keyboad", keyboard_thread, {}},
        {"Output", output_thread, {}},
    };
    return program_main(argc, argv, control, threads, data);
}
