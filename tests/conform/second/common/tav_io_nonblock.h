// Byte I/O on the two FIFOs: the only code that opens, reads, writes or
// closes them. No state of its own: every call works on the caller's
// descriptor. -1 is a descriptor that did not open; a byte moved is a 1.
#ifndef QOX_SECOND_TAV_IO_NONBLOCK_H
#define QOX_SECOND_TAV_IO_NONBLOCK_H

int io_open(const char *path, int access_flags);
int io_open_read(const char *path);   // never waits for a writer
int io_open_write(const char *path);  // waits until some process reads the FIFO
int io_close(int fd);
int io_putc(int fd, char byte);
int io_getc(int fd);
int io_getc_timeout(int fd, int timeout_ms, char *byte);

#endif
