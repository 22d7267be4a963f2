// The backend opens libjack at run time, as LibraryLoader.h says. JACK's
// headers give the prototypes.
#pragma once

#include <jack/jack.h>
#include <jack/metadata.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <jack/uuid.h>

#include <memory>
#include <string>

namespace midiplatform::jack {

// Every libjack function the JACK backend calls, and nothing else.
// clang-format off
#define MIDIPLATFORM_JACK_FUNCTIONS(X)      \
    X(jack_client_open)                     \
    X(jack_client_close)                    \
    X(jack_activate)                        \
    X(jack_set_error_function)              \
    X(jack_set_info_function)               \
    X(jack_set_process_callback)            \
    X(jack_set_port_registration_callback)  \
    X(jack_set_port_rename_callback)        \
    X(jack_set_property_change_callback)    \
    X(jack_on_info_shutdown)                \
    X(jack_on_shutdown)                     \
    X(jack_client_name_size)                \
    X(jack_get_client_name)                 \
    X(jack_get_time)                        \
    X(jack_get_buffer_size)                 \
    X(jack_get_sample_rate)                 \
    X(jack_get_cycle_times)                 \
    X(jack_last_frame_time)                 \
    X(jack_frames_to_time)                  \
    X(jack_time_to_frames)                  \
    X(jack_get_ports)                       \
    X(jack_port_by_name)                    \
    X(jack_port_flags)                      \
    X(jack_port_name)                       \
    X(jack_port_name_size)                  \
    X(jack_port_short_name)                 \
    X(jack_port_uuid)                       \
    X(jack_port_is_mine)                    \
    X(jack_port_register)                   \
    X(jack_port_unregister)                 \
    X(jack_port_get_buffer)                 \
    X(jack_connect)                         \
    X(jack_port_connected)                  \
    X(jack_get_uuid_for_client_name)        \
    X(jack_uuid_parse)                      \
    X(jack_get_property)                    \
    X(jack_free)                            \
    X(jack_midi_get_event_count)            \
    X(jack_midi_event_get)                  \
    X(jack_midi_clear_buffer)               \
    X(jack_midi_max_event_size)             \
    X(jack_midi_event_reserve)              \
    X(jack_ringbuffer_create)               \
    X(jack_ringbuffer_read_space)           \
    X(jack_ringbuffer_peek)                 \
    X(jack_ringbuffer_read)                 \
    X(jack_ringbuffer_read_advance)         \
    X(jack_ringbuffer_get_write_vector)     \
    X(jack_ringbuffer_write_advance)        \
    X(jack_ringbuffer_reset)
// clang-format on

struct JackLibrary {
#define MIDIPLATFORM_JACK_DECLARE(name) decltype(&::name) name = nullptr;
    MIDIPLATFORM_JACK_FUNCTIONS(MIDIPLATFORM_JACK_DECLARE)
#undef MIDIPLATFORM_JACK_DECLARE

    // The metadata key under which clients publish a port's or a client's
    // human-readable name.
    const char* prettyNameKey = nullptr;
    // Whether this is PipeWire's libjack. It carries MIDI through buffers of
    // its own, which take much less in one cycle than the JACK port buffer
    // offers.
    bool pipewire = false;

    // It returns null when the library is missing or lacks a function (or the
    // key), and `why` then says which.
    static std::unique_ptr<JackLibrary> open(const char* soname, std::string& why);

    void* handle = nullptr;
};

// Returns the process's libjack.so.0, which it opens at the first call. It
// returns null, and says why in `why`, where the library cannot be used. The
// library stays loaded for the life of the process, since JACK's threads run
// code of it until the end.
const JackLibrary* loadJackLibrary(std::string& why);

}  // namespace midiplatform::jack
