// The control program's two tables: what a key sends, what an event does.
#include "control.h"

#include "protocol.h"

#include <stdio.h>

char command_for_key(int key)
{
    switch (key) {
    // The key is its own command byte. COMMAND_STOP is not listed, so typing 'b' sends nothing.
    case COMMAND_DISABLE:
    case COMMAND_ENABLE:
    case COMMAND_LENGTHEN:
    case COMMAND_SHORTEN:
        return static_cast<char>(key);
    default:
        return 0;
    }
}

void handle_event(shared_data &data, char byte)
{
    switch (byte) {
    case EVENT_ALARM:
        data.alarm_counter++;
        // An alarm is also shown as the last event; the caller's lock makes count and byte change
        // together.
        [[fallthrough]];
    case EVENT_START:
        data.received = byte;
        pthread_cond_broadcast(&data.cond);
        break;
    default:
        fprintf(stderr, "WARN(%s) Received unexpected char\n", "in_pipe_thread");
        break;
    }
}
