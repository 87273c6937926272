#include "sse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "swd_seams.h"

extern "C" int sse_call(uint32_t command, void *record) {
    if (!record) return EINVAL;
    // One descriptor per command: commands are rare (IDPROM clean-up) and this keeps no state.
    int fd = swd_open(SSE_DEV, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno ? errno : ENODEV;
    sse_call_req_t req{command, 0, record};
    int r = swd_ioctl(fd, SSE_CALL_REQ, &req);
    int e = errno;
    close(fd);
    if (r == 0) return 0;
    return r == -1 ? (e ? e : EIO) : (r < 0 ? -r : EIO);
}
