// Placeholder definitions so the engine links; the transport replaces this file whole.
#include "host/engine.h"

namespace zarn::host {

PlayError Engine::play(const std::string&, double, std::uint64_t, double) { return PlayError::NotLoaded; }
PlayError Engine::crossfade(const CrossfadeArgs&) { return PlayError::NotLoaded; }
PlayError Engine::swap(const std::string&, std::uint64_t, double) { return PlayError::NotSwappable; }
double Engine::pause() { return positionNow(); }
PlayError Engine::resume(std::uint64_t) { return PlayError::Ok; }
PlayError Engine::seek(double, std::uint64_t) { return PlayError::Ok; }
void Engine::stop() {}
void Engine::unload() {}
void Engine::cancelClip() {}

}  // namespace zarn::host
