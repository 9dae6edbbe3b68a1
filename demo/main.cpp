#include "run_sequence.h"

// Command-line arguments are accepted and ignored: the count is asked for
// on every run.
int main(int, char**) {
    return RunThreadDemo();
}
