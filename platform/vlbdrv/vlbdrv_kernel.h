// Stand-in of the chip's kernel driver: the entry points that stand where the
// system calls would (open, close, ioctl, mmap, munmap of "/dev/vlbdrv").
// The engine's OS layer calls these on this machine; on the phone it calls
// the C library. Plain C: the caller includes nothing of ours.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// open(2): a descriptor of the installed device, or -1 with errno ENOENT when
// no device is installed at that path.
int vlbdrv_sys_open(const char* path, int flags);
int vlbdrv_sys_close(int fd);
// ioctl(2) with the plain request number; arg holds argLength bytes (the
// request block in, the reply out). 0, or -1 with errno (EBADF, EINVAL).
int vlbdrv_sys_ioctl(int fd, unsigned long request, void* arg, size_t argLength);
// mmap(2) of the buffer reserved with ALLOC_BUFF, below 4 GiB; MAP_FAILED
// with errno ENOMEM when none is reserved or it is shorter than length.
void* vlbdrv_sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int vlbdrv_sys_munmap(void* addr, size_t length);

#ifdef __cplusplus
}
#endif
