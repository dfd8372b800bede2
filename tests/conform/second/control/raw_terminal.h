// Standard input's terminal: single keys without echo while the program runs.
#ifndef QOX_SECOND_RAW_TERMINAL_H
#define QOX_SECOND_RAW_TERMINAL_H

// 0 saves the settings and makes the terminal raw (output processing kept);
// any other value puts the saved settings back.
void terminal_raw_mode(int restore);

#endif
