// qox-alrm: sends an alarm event every period while enabled.
#include "alarm.h"

#include "program_frame.h"

int main(int argc, char *argv[])
{
    static const program alarm = {"/tmp/qox-alrm.in", "/tmp/qox-ctrl.in", nullptr};
    // Not on main's stack: a worker whose join failed may still be running
    // when main returns, and must not find its record gone.
    static pthread_mutex_t mtx;
    static pthread_cond_t cond;
    static shared_data data = {false, -1, -1, PERIOD_START_MS, false, mtx, cond};
    thread_row threads[THREAD_ROWS] = {
        {"Alarm", alarm_thread, {}},
        {"Input", in_pipe_thread, {}},
        {"Output", out_pipe_thread, {}},
    };
    return program_main(argc, argv, alarm, threads, data);
}
