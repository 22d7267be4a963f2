#include "EntryTimes.h"

#include "NMidiBuffer.h"

#include <mach/mach_time.h>

#include <mutex>
#include <new>

namespace {

// One entry's stamps. The first is held inline, so that a list that arrived
// at one time needs no allocation.
struct Record {
    const Byte* entry = nullptr;
    int count = 0;
    EntryStamp one{0, 0};
    EntryStamp* many = nullptr;

    void clear() {
        delete[] many;
        *this = Record();
    }
};

// The records of the entries waiting in one queue, oldest first, and those
// of the entry taken last. Entries stored or taken around this table (as
// tests do, reaching into midiBuffer) would leave records of entries that
// are gone. So each store keeps only as many records as entries wait, the
// newest ones, so that a record never outlives its entry's buffer and is never
// mistaken for that of a later entry that got the same address.
struct IndexTimes {
    static const int RING_SIZE = 64;
    std::mutex mutex;
    Record ring[RING_SIZE];
    int first = 0;
    int size = 0;
    Record taken;
};

// It is never destroyed, since the read callback may still run while the
// process exits.
IndexTimes* table() {
    static IndexTimes* times = new IndexTimes[PORT_INDEX_COUNT];
    return times;
}

}  // namespace

void EntryStamps::add(uint32_t offset, MIDITimeStamp time) {
    if (time == 0) {
        if (now_ == 0) now_ = mach_absolute_time();
        time = now_;
    }
    if (count_ == 0) {
        one_ = EntryStamp{offset, time};
        count_ = 1;
        return;
    }
    const EntryStamp& last = count_ == 1 ? one_ : many_[count_ - 1];
    if (last.time == time) return;
    if (many_ == nullptr) {
        // Without memory for more, the entry keeps its first stamp.
        many_ = new (std::nothrow) EntryStamp[capacity_];
        if (many_ == nullptr) return;
        many_[0] = one_;
    }
    if (static_cast<UInt32>(count_) >= capacity_) return;
    many_[count_++] = EntryStamp{offset, time};
}

EntryTimesLock::EntryTimesLock(int index) : index_(index) { table()[index].mutex.lock(); }

EntryTimesLock::~EntryTimesLock() { table()[index_].mutex.unlock(); }

void EntryTimesLock::stored(const Byte* entry, EntryStamps* stamps) {
    IndexTimes& times = table()[index_];
    int others = midiBuffer[index_].getWaiting() - 1;
    if (others > IndexTimes::RING_SIZE - 1) others = IndexTimes::RING_SIZE - 1;
    while (times.size > 0 && times.size > others) {
        times.ring[times.first].clear();
        times.first = (times.first + 1) % IndexTimes::RING_SIZE;
        times.size--;
    }
    Record& record = times.ring[(times.first + times.size) % IndexTimes::RING_SIZE];
    record.entry = entry;
    if (stamps != nullptr) {
        record.count = stamps->count_;
        record.one = stamps->one_;
        record.many = stamps->many_;
        stamps->many_ = nullptr;
    }
    times.size++;
}

void EntryTimesLock::taken(const Byte* entry) {
    IndexTimes& times = table()[index_];
    times.taken.clear();
    // Records ahead of the entry's own belong to entries taken around this
    // table, so they are removed.
    while (times.size > 0) {
        Record& record = times.ring[times.first];
        times.first = (times.first + 1) % IndexTimes::RING_SIZE;
        times.size--;
        if (record.entry == entry) {
            times.taken = record;
            record = Record();
            return;
        }
        record.clear();
    }
}

int takenStamps(int index, int from, EntryStamp* into, int capacity) {
    IndexTimes& times = table()[index];
    std::lock_guard<std::mutex> lock(times.mutex);
    const Record& record = times.taken;
    for (int i = 0; i < capacity && from + i < record.count; i++)
        into[i] = record.many != nullptr ? record.many[from + i] : record.one;
    return record.count;
}
