// Placeholder definitions so the engine links; clips and settings replace this file whole.
#include "host/engine.h"

namespace zarn::host {

PlayError Engine::playClip(SharedTrack, std::uint64_t, double) { return PlayError::NotLoaded; }
void Engine::stopClip() {}
void Engine::finishClip(std::vector<EngineEvent>&) {}
void Engine::setVolume(double) {}
void Engine::setRoom(const RoomSettings&) {}
void Engine::setUserEq(const std::vector<double>&, double) {}

}  // namespace zarn::host
