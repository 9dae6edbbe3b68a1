#include "output_room.h"

#include <cerrno>
#include <ctime>

#include <poll.h>

#include "launcher_lift.h"

void WaitForOutputRoom(FILE* stream) {
    // A thread that waits for its reader is not launching: lifted, it would
    // stand above every worker for nothing. The next worker's priority lifts
    // it again.
    linux_layer::DropCallerLift();
    pollfd output{fileno(stream), POLLOUT, 0};
    if (output.fd < 0) {
        // A stream without a descriptor (over functions of its own) cannot
        // be watched.
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        return;
    }
    // POLLERR and POLLHUP end the wait too; the write that follows fails
    // with the reason.
    while (poll(&output, 1, -1) < 0 && errno == EINTR) {
    }
}
