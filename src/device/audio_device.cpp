#include "device/audio_device.h"

#include <miniaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace zarn::device {

using Clock = std::chrono::steady_clock;

// Zero-filled when made. The library's callbacks reach it through the device's user data,
// so it never moves while a device exists.
struct AudioDevice::Impl {
    ma_context context{};
    bool contextReady = false;
    ma_device device{};
    bool deviceOpen = false;
    RenderCallback render;           // replaced only while no device is open
    bool running = false;
    // Audio thread stores at every callback (and open stores once); control thread loads. Relaxed.
    std::atomic<std::uint32_t> periodFrames{0};
    DeviceError lastError = DeviceError::Ok;
    // Notification callback stores; control thread takes by exchange.
    std::atomic<DeviceEvent> pendingEvent{DeviceEvent::None};

    // Watch for a card that vanished unnoticed. When a sound server removes the card under a
    // stream bound to that card, it may end the stream without the library reporting
    // anything: the callbacks just stop and the device still looks started. The control
    // thread treats "started, no callback for well over a period, card no longer listed" as
    // the card stopping on its own, and so, after a longer silence, a started card whose
    // callbacks have stopped although it is listed: the card may have gone and come back
    // between two looks, and the stream it ended stays dead.
    std::atomic<std::uint64_t> callbacks{0};   // audio thread adds 1 per callback; control loads. Relaxed.
    std::string openedId;                      // the card asked for; empty for the default device
    std::uint64_t seenCallbacks = 0;           // control thread only, like the fields below
    Clock::time_point lastProgress{};          // when the control thread last saw a new callback
    Clock::time_point lastListing{};           // last look at the card list while silent
    bool stopReported = false;                 // a Stopped was taken since the last start
};

namespace {

constexpr std::string_view kDigits = "0123456789abcdef";
constexpr std::size_t kIdBytes = sizeof(ma_device_id);
static_assert(kIdBytes == 256, "device identifiers are 256 bytes, 512 hexadecimal digits");

// Silence longer than this (or four periods, if longer) makes the control thread look for
// the card in the list. A card that is not listed has stopped.
constexpr auto kSilenceLimit = std::chrono::milliseconds(250);
// A started card silent this long has stopped, listed or not. Well above what a card that
// is merely slow goes without a callback: a loaded machine's scheduling (half a second
// seen) and a sound server's idle sink, which holds a new stream back for up to 2 s.
constexpr auto kStallLimit = std::chrono::seconds(3);

std::string idToHex(const ma_device_id& id) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
    std::string hex;
    hex.reserve(2 * kIdBytes);
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    while (hex.size() > 2 && hex.ends_with("00")) hex.resize(hex.size() - 2);
    return hex;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 256-byte identifier that `hex` spells (zero-filled after it); false when malformed.
bool decodeId(std::string_view hex, ma_device_id& id) {
    std::memset(&id, 0, sizeof id);
    if (hex.size() % 2 != 0 || hex.size() > 2 * kIdBytes) return false;
    auto* bytes = reinterpret_cast<unsigned char*>(&id);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// Enumerates afresh; a failed enumeration lists nothing. Records no error.
std::vector<DeviceInfo> enumerate(ma_context& context) {
    std::vector<DeviceInfo> list;
    ma_device_info* infos = nullptr;
    ma_uint32 count = 0;
    if (ma_context_get_devices(&context, &infos, &count, nullptr, nullptr) != MA_SUCCESS) return list;
    list.reserve(count);
    for (ma_uint32 i = 0; i < count; ++i) {
        const ma_device_info& info = infos[i];
        DeviceInfo d;
        d.id = idToHex(info.id);
        d.name = std::string(info.name, ::strnlen(info.name, sizeof info.name));
        d.isDefault = info.isDefault != 0;
        if (info.nativeDataFormatCount > 0) {
            d.channels = info.nativeDataFormats[0].channels;
            d.sampleRate = info.nativeDataFormats[0].sampleRate;
        }
        list.push_back(std::move(d));
    }
    return list;
}

bool lists(const std::vector<DeviceInfo>& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.id == id; });
}

// Audio thread: no lock, no allocation, no system call. noexcept: a render callback that
// throws ends the process here rather than unwinding through the library.
void onData(ma_device* device, void* output, const void* /*input*/, ma_uint32 frames) noexcept {
    auto* impl = static_cast<AudioDevice::Impl*>(device->pUserData);
    if (impl == nullptr) return;
    impl->periodFrames.store(frames, std::memory_order_relaxed);
    impl->callbacks.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t channels = device->playback.channels;
    if (!impl->render)
        std::memset(output, 0, std::size_t{frames} * channels * sizeof(float));
    else
        impl->render(static_cast<float*>(output), frames, channels);
}

void onNotification(const ma_device_notification* note) noexcept {
    if (note == nullptr || note->pDevice == nullptr || note->pDevice->pUserData == nullptr) return;
    if (note->type != ma_device_notification_type_stopped &&
        note->type != ma_device_notification_type_rerouted)
        return;
    auto* impl = static_cast<AudioDevice::Impl*>(note->pDevice->pUserData);
    impl->pendingEvent.store(static_cast<DeviceEvent>(note->type));
}

// Stop before uninit on every path: uninitialising a stream that the server has already
// killed, or a suspended one, without stopping it first never returns on some backends.
void releaseDevice(AudioDevice::Impl& impl) {
    if (impl.deviceOpen) {
        if (impl.running || ma_device_get_state(&impl.device) != ma_device_state_stopped)
            ma_device_stop(&impl.device);
        impl.running = false;
        ma_device_uninit(&impl.device);
        impl.deviceOpen = false;
    }
    impl.render = nullptr;
}

Clock::duration silenceLimit(const AudioDevice::Impl& impl) {
    const std::uint32_t rate = impl.device.sampleRate;
    const std::uint32_t period = impl.periodFrames.load(std::memory_order_relaxed);
    if (rate == 0) return kSilenceLimit;
    const auto fourPeriods = std::chrono::microseconds(std::uint64_t{4} * period * 1000000 / rate);
    return std::max<Clock::duration>(kSilenceLimit, fourPeriods);
}

// Control thread, at every poll. Cheap while callbacks come; lists the cards at most once
// per silence limit while they don't, until the stall limit ends the wait.
bool cardVanishedUnnoticed(AudioDevice::Impl& impl) {
    if (!impl.deviceOpen || !impl.running || impl.stopReported) return false;
    const Clock::time_point now = Clock::now();
    const std::uint64_t seen = impl.callbacks.load(std::memory_order_relaxed);
    if (seen != impl.seenCallbacks) {
        impl.seenCallbacks = seen;
        impl.lastProgress = now;
        return false;
    }
    const Clock::duration silent = now - impl.lastProgress;
    const Clock::duration limit = silenceLimit(impl);
    if (silent < std::max<Clock::duration>(kStallLimit, limit)) {
        if (silent < limit || now - impl.lastListing < limit) return false;
        impl.lastListing = now;
        const std::vector<DeviceInfo> list = enumerate(impl.context);
        const bool listed = impl.openedId.empty() ? !list.empty() : lists(list, impl.openedId);
        if (listed) return false;
    }
    impl.stopReported = true;
    return true;
}

}  // namespace

std::string_view deviceErrorText(DeviceError error) noexcept {
    switch (error) {
    case DeviceError::Ok: return "ok";
    case DeviceError::NoAudioSystem:
        return "the audio system would not start -- on Windows this usually means the Windows "
               "Audio service is stopped";
    case DeviceError::NoDevices:
        return "no playback devices found -- check that a sound card is enabled and not "
               "disabled in Sound settings";
    case DeviceError::DeviceGone:
        return "the saved sound card is no longer present -- it may have been unplugged, or "
               "its driver removed";
    case DeviceError::OpenRefused:
        return "the sound card refused to open -- another application may hold it in "
               "exclusive mode";
    case DeviceError::StartFailed: return "the sound card opened but would not start";
    }
    return "unknown device error";
}

std::string_view deviceEventText(DeviceEvent event) noexcept {
    switch (event) {
    case DeviceEvent::None: return "nothing";
    case DeviceEvent::Stopped:
        return "the sound card stopped on its own -- unplugged, its driver reloaded, or taken "
               "by another application in exclusive mode";
    case DeviceEvent::Rerouted:
        return "the stream moved to a different sound card -- the default device changed "
               "underneath it";
    }
    return "unknown device event";
}

AudioDevice::AudioDevice() : impl(std::make_unique<Impl>()) {
    if (ma_context_init(nullptr, 0, nullptr, &impl->context) == MA_SUCCESS)
        impl->contextReady = true;
    else
        impl->lastError = DeviceError::NoAudioSystem;
}

AudioDevice::~AudioDevice() {
    releaseDevice(*impl);
    if (impl->contextReady) ma_context_uninit(&impl->context);
    impl->contextReady = false;
}

std::vector<DeviceInfo> AudioDevice::playbackDevices() {
    if (!impl->contextReady) {
        impl->lastError = DeviceError::NoAudioSystem;
        return {};
    }
    std::vector<DeviceInfo> list = enumerate(impl->context);
    if (list.empty()) impl->lastError = DeviceError::NoDevices;
    return list;
}

DeviceError AudioDevice::open(const DeviceConfig& config, RenderCallback render) {
    if (!impl->contextReady) return impl->lastError = DeviceError::NoAudioSystem;
    releaseDevice(*impl);

    ma_device_id id;
    const bool named = !config.deviceId.empty();
    if (named) {
        if (!decodeId(config.deviceId, id)) return impl->lastError = DeviceError::DeviceGone;
        if (!lists(playbackDevices(), config.deviceId)) return impl->lastError = DeviceError::DeviceGone;
    }

    impl->render = std::move(render);

    ma_device_config dc = ma_device_config_init(ma_device_type_playback);
    dc.sampleRate = config.sampleRate;
    dc.playback.format = ma_format_f32;
    dc.playback.channels = config.channels;
    dc.playback.pDeviceID = named ? &id : nullptr;
    if (config.periodFrames != 0) dc.periodSizeInFrames = config.periodFrames;
    if (config.periods != 0) dc.periods = config.periods;
    dc.dataCallback = onData;
    dc.notificationCallback = onNotification;
    dc.pUserData = impl.get();

    impl->pendingEvent.store(DeviceEvent::None);
    if (ma_device_init(&impl->context, &dc, &impl->device) != MA_SUCCESS) {
        impl->render = nullptr;
        return impl->lastError = DeviceError::OpenRefused;
    }
    impl->deviceOpen = true;
    impl->periodFrames.store(impl->device.playback.internalPeriodSizeInFrames,
                             std::memory_order_relaxed);
    impl->openedId = config.deviceId;
    return impl->lastError = DeviceError::Ok;
}

DeviceError AudioDevice::start() {
    if (!impl->deviceOpen) return impl->lastError = DeviceError::OpenRefused;
    impl->seenCallbacks = impl->callbacks.load(std::memory_order_relaxed);
    impl->lastProgress = Clock::now();
    impl->lastListing = Clock::time_point{};
    impl->stopReported = false;
    if (ma_device_start(&impl->device) != MA_SUCCESS) return impl->lastError = DeviceError::StartFailed;
    impl->running = true;
    return impl->lastError = DeviceError::Ok;
}

void AudioDevice::stop() {
    if (!impl->deviceOpen || !impl->running) return;
    ma_device_stop(&impl->device);
    impl->running = false;
}

void AudioDevice::close() { releaseDevice(*impl); }

DeviceEvent AudioDevice::takePendingEvent() {
    const DeviceEvent event = impl->pendingEvent.exchange(DeviceEvent::None);
    if (event == DeviceEvent::Stopped) impl->stopReported = true;
    if (event != DeviceEvent::None) return event;
    return cardVanishedUnnoticed(*impl) ? DeviceEvent::Stopped : DeviceEvent::None;
}

std::uint32_t AudioDevice::sampleRate() const noexcept {
    return impl->deviceOpen ? impl->device.sampleRate : 0;
}

std::uint32_t AudioDevice::channels() const noexcept {
    return impl->deviceOpen ? impl->device.playback.channels : 0;
}

std::uint32_t AudioDevice::periodFrames() const noexcept {
    return impl->periodFrames.load(std::memory_order_relaxed);
}

bool AudioDevice::isRunning() const noexcept { return impl->running; }

DeviceError AudioDevice::lastError() const noexcept { return impl->lastError; }

}  // namespace zarn::device

// Sanitizer builds only. The sound server's client library is not instrumented, so each
// suppression names the functions of it that were reported, never the whole library:
// every render callback on such a card runs beneath that library.
// - Its packet buffers are recycled between the device thread (which reads into them) and
//   the listing thread (pa_packet_new_data copies into one) through lock-free free lists
//   that ThreadSanitizer cannot see. Only the library's own frames show in the reports:
//   the copy (pa_packet_new_data) and the read into a recycled buffer
//   (pa_iochannel_read_with_ancil_data), so those two are named.
// - When no server answers, the audio library's start-up gives up on that backend without
//   releasing the connection object made by pa_context_new_with_proplist (about 20 KB per
//   context start). The library has no frame pointers, so the allocation stacks that name
//   that function need the slower unwinder; everything else still reports as before.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define ZARN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(ZARN_THREAD_SANITIZER)
extern "C" const char* __tsan_default_suppressions() {
    return "race:pa_packet_new_data\n"
           "race:pa_iochannel_read_with_ancil_data\n";
}
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZARN_ADDRESS_SANITIZER)
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:pa_context_new_with_proplist\n";
}
#endif
