// The natives of tessmidi.tool.Output tell whether anyone still reads the
// command-line tool's standard output. A tool that prints only when something
// happens (a device comes, a message arrives) would otherwise run on for ever
// after the program reading its pipe has gone. Java learns of that only when
// a write fails, and such a tool may not write again for hours.
#include "tessmidi_tool_Output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

JNIEXPORT jint JNICALL Java_tessmidi_tool_Output_nStandardOutputState(JNIEnv*, jclass) {
    // This poll does not wait. The system marks the descriptor of a pipe
    // whose reader has closed it (POLLERR), of a hung-up terminal or socket
    // (POLLHUP), and a descriptor that is not open (POLLNVAL). A file or a
    // terminal that works shows none of them.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&output, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if ((output.revents & POLLNVAL) != 0) return 2;
    if ((output.revents & (POLLERR | POLLHUP)) != 0) return 1;
    return 0;
}
