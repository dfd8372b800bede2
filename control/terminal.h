// Raw keyboard input on standard input's terminal, output left as it was.
#pragma once

// 0 saves the settings and enters raw mode; any other value restores them.
void terminal_raw_mode(int restore);
