/* The one translation unit that holds the sound-card library's implementation: playback
   only, with the platform's own backend (Core Audio on macOS, PulseAudio elsewhere) and the
   Null backend. ALSA is left out: it lists plugin pseudo-devices and its null device has
   no clock. */
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_NO_GENERATION
#define MA_ENABLE_ONLY_SPECIFIC_BACKENDS
#define MA_ENABLE_COREAUDIO
#define MA_ENABLE_PULSEAUDIO
#define MA_ENABLE_NULL
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
