// libasound, opened at run time as LibraryLoader.h says. The ALSA headers
// give the types and the prototypes.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

namespace midiplatform {

// Every libasound function the ALSA backend calls, and nothing else.
// clang-format off
#define MIDIPLATFORM_ALSA_FUNCTIONS(X)  \
    X(snd_strerror)                     \
    X(snd_seq_open)                     \
    X(snd_seq_close)                    \
    X(snd_seq_set_client_name)          \
    X(snd_seq_client_id)                \
    X(snd_seq_set_client_pool_input)    \
    X(snd_seq_set_input_buffer_size)    \
    X(snd_seq_create_simple_port)       \
    X(snd_seq_delete_simple_port)       \
    X(snd_seq_connect_from)             \
    X(snd_seq_connect_to)               \
    X(snd_seq_disconnect_from)          \
    X(snd_seq_poll_descriptors_count)   \
    X(snd_seq_poll_descriptors)         \
    X(snd_seq_event_input)              \
    X(snd_seq_event_output_direct)      \
    X(snd_seq_client_info_malloc)       \
    X(snd_seq_client_info_free)         \
    X(snd_seq_client_info_set_client)   \
    X(snd_seq_client_info_get_client)   \
    X(snd_seq_client_info_get_name)     \
    X(snd_seq_client_info_get_card)     \
    X(snd_seq_get_any_client_info)      \
    X(snd_seq_query_next_client)        \
    X(snd_seq_port_info_malloc)         \
    X(snd_seq_port_info_free)           \
    X(snd_seq_port_info_set_client)     \
    X(snd_seq_port_info_set_port)       \
    X(snd_seq_port_info_get_port)       \
    X(snd_seq_port_info_get_name)       \
    X(snd_seq_port_info_get_capability) \
    X(snd_seq_query_next_port)          \
    X(snd_seq_query_subscribe_malloc)   \
    X(snd_seq_query_subscribe_free)     \
    X(snd_seq_query_subscribe_set_root) \
    X(snd_seq_query_subscribe_set_type) \
    X(snd_seq_query_subscribe_set_index) \
    X(snd_seq_query_subscribe_get_index) \
    X(snd_seq_query_subscribe_get_addr) \
    X(snd_seq_query_port_subscribers)   \
    X(snd_midi_event_new)               \
    X(snd_midi_event_free)              \
    X(snd_midi_event_no_status)         \
    X(snd_midi_event_reset_encode)      \
    X(snd_midi_event_encode)            \
    X(snd_midi_event_decode)            \
    X(snd_seq_alloc_named_queue)        \
    X(snd_seq_control_queue)            \
    X(snd_seq_drain_output)             \
    X(snd_seq_get_port_info)            \
    X(snd_seq_set_port_info)            \
    X(snd_seq_port_info_set_timestamping) \
    X(snd_seq_port_info_set_timestamp_real) \
    X(snd_seq_port_info_set_timestamp_queue) \
    X(snd_seq_queue_status_malloc)      \
    X(snd_seq_queue_status_free)        \
    X(snd_seq_get_queue_status)         \
    X(snd_seq_queue_status_get_real_time) \
    X(snd_seq_queue_status_get_events)  \
    X(snd_seq_queue_timer_malloc)       \
    X(snd_seq_queue_timer_free)         \
    X(snd_seq_get_queue_timer)          \
    X(snd_seq_set_queue_timer)          \
    X(snd_seq_queue_timer_set_type)     \
    X(snd_seq_queue_timer_set_id)       \
    X(snd_seq_queue_timer_set_resolution) \
    X(snd_timer_id_malloc)              \
    X(snd_timer_id_free)                \
    X(snd_timer_id_set_class)           \
    X(snd_timer_id_set_sclass)          \
    X(snd_timer_id_set_card)            \
    X(snd_timer_id_set_device)          \
    X(snd_timer_id_set_subdevice)
// clang-format on

struct AlsaLibrary {
#define MIDIPLATFORM_ALSA_POINTER(function) decltype(&::function) function = nullptr;
    MIDIPLATFORM_ALSA_FUNCTIONS(MIDIPLATFORM_ALSA_POINTER)
#undef MIDIPLATFORM_ALSA_POINTER

    // Null when the library is missing or lacks a function, and then `why`
    // says which. The library stays loaded for the life of the process, also
    // when the sequencer turns out to be absent. libasound keeps its parsed
    // configuration in globals from the first open on, and other users in
    // the process (a JVM's own sound code) may share it.
    static std::unique_ptr<AlsaLibrary> open(const char* soname, std::string& why);

    void* handle = nullptr;
};

}  // namespace midiplatform
