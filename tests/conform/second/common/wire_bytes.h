// The bytes on the FIFO pair. Commands go to the alarm program, events come
// back from it; each is one lower-case letter and stands alone.
#ifndef QOX_SECOND_WIRE_BYTES_H
#define QOX_SECOND_WIRE_BYTES_H

const char CMD_ENABLE = 'e';    // 0x65
const char CMD_DISABLE = 'd';   // 0x64
const char CMD_LONGER = 'p';    // 0x70
const char CMD_SHORTER = 'r';   // 0x72
const char CMD_STOP = 'b';      // 0x62

const char EVT_START = 'i';     // 0x69, the first byte the alarm program sends
const char EVT_ALARM = 'x';     // 0x78

// The FIFO each program reads by default is the one the other writes.
const char *const COMMAND_FIFO = "/tmp/qox-alrm.in";
const char *const EVENT_FIFO = "/tmp/qox-ctrl.in";

// Every wait for a byte lasts at most this long, so a reader sees a stop
// of its own program within it.
const int READ_WAIT_MS = 500;

#endif
