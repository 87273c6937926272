// Test helper: makes sure this process can create the plug-in queues (128 messages of 268 bytes).
// Without the privilege to exceed fs.mqueue.msg_max, a root test moves into an IPC namespace of
// its own and raises the limit there: nothing outside the test process changes.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <string>
#include <unistd.h>

inline int swd_test_mq_probe() {
    struct mq_attr a {};
    a.mq_maxmsg = 128;
    a.mq_msgsize = 268;
    mqd_t q = mq_open("/swd_support_mq_probe", O_RDWR | O_CREAT, 0600, &a);
    if (q == (mqd_t)-1) return errno;
    mq_close(q);
    mq_unlink("/swd_support_mq_probe");
    return 0;
}

// "" when queues can be made, else the reason to skip.
inline std::string swd_test_mq_prepare() {
    int err = swd_test_mq_probe();
    if (err == EINVAL && geteuid() == 0 && unshare(CLONE_NEWIPC) == 0) {
        if (FILE *f = fopen("/proc/sys/fs/mqueue/msg_max", "w")) {
            fputs("128", f);
            fclose(f);
        }
        err = swd_test_mq_probe();
    }
    if (err == 0) return "";
    return std::string("cannot create a 128 x 268-byte POSIX message queue (") + strerror(err) +
           "): run as root or raise /proc/sys/fs/mqueue/msg_max to 128";
}
