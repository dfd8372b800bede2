// Byte I/O on FIFOs: the only code that opens, reads, writes or closes them.
#pragma once

int io_open(const char *path, int flags);
int io_open_read(const char *path);   // never waits for a writer
int io_open_write(const char *path);  // waits until the FIFO has a reader
int io_close(int fd);

int io_putc(int fd, char byte);                            // 1 when written
int io_getc(int fd);                                       // 0..255, or -1
int io_getc_timeout(int fd, int timeout_ms, char *byte);   // 1 when stored
