#include "Diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace midiplatform {

namespace {

struct Sink {
    DiagnosticSink function;
    void* context;
    const Sink* older;
};

// Swapped whole so that a reporter never sees a function with another's context.
std::atomic<const Sink*> installedSink{nullptr};
// Every sink ever installed, newest first. None is freed, since a reporter on
// another thread may still hold it, and this list keeps them all reachable.
std::atomic<const Sink*> everySink{nullptr};

void writeWhole(const char* line, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(STDERR_FILENO, line, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        line += written;
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

void writeToStandardError(const char* line) { writeWhole(line, std::strlen(line)); }

void report(Severity severity, const char* source, const char* format, ...) {
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "tessmidi %s: ", source);
    if (prefix < 0) return;
    va_list arguments;
    va_start(arguments, format);
    int text = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
    va_end(arguments);
    size_t length = static_cast<size_t>(prefix) + (text < 0 ? 0 : static_cast<size_t>(text));
    if (length > sizeof line - 2) length = sizeof line - 2;  // Cut the text, but keep the newline.
    line[length++] = '\n';
    line[length] = '\0';

    const Sink* sink = installedSink.load(std::memory_order_acquire);
    if (sink != nullptr)
        sink->function(severity, line, sink->context);
    else
        writeWhole(line, length);
}

void setDiagnosticSink(DiagnosticSink function, void* context) {
    // Sinks are few and installed once or twice in a process's life. The old
    // one is kept alive, since a reporter on another thread may still hold it.
    Sink* sink = nullptr;
    if (function != nullptr) {
        sink = new Sink{function, context, nullptr};
        sink->older = everySink.exchange(sink);
    }
    installedSink.store(sink, std::memory_order_release);
}

}  // namespace midiplatform
