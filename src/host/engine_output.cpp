// Placeholder definitions so the engine links; output switching and polling replace this
// file whole.
#include "host/engine.h"

namespace zarn::host {

void Engine::loseOutput(const std::string&) {}
void Engine::hardReset() {}
OutputResult Engine::setOutput(const std::string&) { return OutputResult{}; }
std::vector<EngineEvent> Engine::poll(EngineTime) { return {}; }

}  // namespace zarn::host
