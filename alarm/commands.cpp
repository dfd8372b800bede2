/*
 * Turns one command byte into a change of the shared record, keeping the period within its limits
 * and waking the event sender when quit or enabled is set; unknown bytes change nothing.
 */
#include "alarm.h"

#include "protocol.h"

static int clamp_period(int period)
{
    if (period > PERIOD_MAX_MS)
        return PERIOD_MAX_MS;
    if (period < PERIOD_MIN_MS)
        return PERIOD_MIN_MS;
    return period;
}

bool apply_command(shared_data &data, char byte)
{
    switch (byte) {
    case COMMAND_STOP:
        data.quit = true;
        pthread_cond_broadcast(&data.cond);
        return true;
    case COMMAND_DISABLE:
        data.enabled = false;
        break;
    case COMMAND_ENABLE:
        data.enabled = true;
        pthread_cond_broadcast(&data.cond);
        break;
    case COMMAND_LENGTHEN:
        // At 2000 ms, one more step gives 2010, which is clamped back to 2000.
        data.period = clamp_period(data.period + PERIOD_STEP_MS);
        break;
    case COMMAND_SHORTEN:
        data.period = clamp_period(data.period - PERIOD_STEP_MS);
        break;
    default:
        break;
    }
    return false;
}
