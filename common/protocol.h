// The bytes spoken over the FIFO pair, one byte per message.
#pragma once

// Command bytes, control program to alarm program.
constexpr char COMMAND_ENABLE = 'e';
constexpr char COMMAND_DISABLE = 'd';
constexpr char COMMAND_LENGTHEN = 'p';
constexpr char COMMAND_SHORTEN = 'r';
constexpr char COMMAND_STOP = 'b';

// Event bytes, alarm program to control program.
constexpr char EVENT_START = 'i';
constexpr char EVENT_ALARM = 'x';

// Longest a pipe reader waits for a byte before it looks at quit again.
constexpr int PIPE_WAIT_MS = 500;
