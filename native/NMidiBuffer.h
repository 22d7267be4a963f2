// One input queue. It is a ring of LIST_SIZE entries, each a heap byte buffer
// and its byte count, first in, first out, and guarded by its own critical
// region. The producer is the read callback on the MIDI layer's delivery
// thread, and the consumer is the Java thread that polls the queue's port
// index.
#pragma once

#include <CoreServices/CoreServices.h>

class NMidiBuffer {
public:
    NMidiBuffer();
    ~NMidiBuffer();

    // Appends an entry, or drops it with the overflow warning when LIST_SIZE
    // entries wait. It takes ownership of `data` (array new) in both cases.
    void saveBytes(int count, Byte* data);

    // Does the same, and tells whether the entry was stored.
    bool trySaveBytes(int count, Byte* data);

    // Generations. A queue that serves one virtual destination after another
    // tells their read callbacks apart, since a callback may still run after
    // its destination's dispose returned. Each user stores with the
    // generation that the queue had when it began. Once the next generation
    // has begun, such a store is stale and dropped without a word.
    enum SaveResult { STORED, FULL, STALE };
    // Generations count modulo this, so that one fits beside a port index
    // in a 32-bit refCon.
    static const unsigned GENERATION_MASK = 0x03FFFFFF;
    SaveResult saveBytesOf(unsigned generation, int count, Byte* data);
    unsigned getGeneration();
    // Begins the next generation and returns it. After that, every store of
    // the generation before is stale.
    unsigned nextGeneration();

    // Whether LIST_SIZE entries wait, so that the next store would be dropped.
    bool isFull();

    // Whether an entry waits, and the byte count of the oldest one. The count
    // may be 0, for MyReadProc's marker of lost input.
    bool getFront(int& count);

    // How many entries wait.
    int getWaiting();

    // The byte count of the oldest waiting entry, or 0 when none waits.
    int getCount();

    // Removes the oldest waiting entry and returns its buffer, which the
    // caller releases with array delete. It returns null when none waits.
    Byte* getBytes();

    // Removes the oldest waiting entry only if it holds `count` bytes, and
    // returns its buffer. Otherwise it returns null, because nothing waits, or
    // because another consumer took the entry that was peeked and the next one
    // differs.
    Byte* takeBytes(int count);

private:
    static const int LIST_SIZE = 64;

    Byte* takeLocked();
    SaveResult storeLocked(int count, Byte* data);
    // A queue whose region could not be made at load refuses every entry,
    // rather than running unguarded, and says so once.
    bool refuses(Byte* data);

    MPCriticalRegionID theCriticalRegion;
    int put;
    int get;
    int wait;
    Byte* longBufferList[LIST_SIZE];
    int countList[LIST_SIZE];
    unsigned generation;
};

// Writes one line of the library's diagnostics to standard output as a
// single piece and flushes it, so that it goes out in one write and never
// lands inside a line of the host program's own output.
void writeDiagnosticLine(const char* line, int length);

// The number of input queues, one per port index 0..63.
const int PORT_INDEX_COUNT = 64;

// The input queues, indexed by port index.
extern NMidiBuffer midiBuffer[PORT_INDEX_COUNT];
