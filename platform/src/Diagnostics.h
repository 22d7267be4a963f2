// The one way the layer and its backends tell the user something. Each
// message is a line "tessmidi <source>: <text>", written whole through one
// sink. By default the sink is standard error, written with a single write(2)
// so that a line never lands inside a line of the host program's own output.
// A host (the Java side) may install a sink of its own.
//
// The input queue's overflow warning is not one of these lines, because its
// text and its destination belong to the library's boundary, not to the
// layer.
#pragma once

#include <cstdarg>

namespace midiplatform {

enum class Severity { Warning, Info, Detail };

// `source` is a backend's name() or "layer". The line ends in '\n'.
void report(Severity severity, const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Receives each finished line, with its newline. It is called on whatever
// thread reported, never with a lock of the layer's held, and it must not
// call back into the layer. Null restores standard error.
using DiagnosticSink = void (*)(Severity severity, const char* line, void* context);
void setDiagnosticSink(DiagnosticSink sink, void* context);

// Does with a line what the default sink does, which is one write(2) to
// standard error, and more only if the first is cut short. Sinks that pass
// some lines on call it.
void writeToStandardError(const char* line);

}  // namespace midiplatform
