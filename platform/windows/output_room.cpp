/*
 * Waiting here is a one-millisecond sleep; the stream is not consulted.
 */
#include "platform.h"

void WaitForOutputRoom(FILE*) {
    Sleep(1);
}
