// A libjack.so.0 that has only one of JACK's functions, like a libjack too
// old for the backend: the layer must treat it as no JACK at all.
extern "C" __attribute__((visibility("default"))) const char* jack_get_version_string() { return "0.0.0"; }
