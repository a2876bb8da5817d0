/*
 * Talks to a child process in framed JSON messages. post and postBatch stamp each request with the
 * next id before sending. readOne appends each received frame, with its header parsed and a
 * receive time, to frames_, and nothing is ever removed from it. find searches from an index and
 * reads more frames until a predicate matches or the deadline passes, so events and replies read
 * while looking for something else stay available to later searches. ev and replyTo build the
 * predicates; reply and call wait for the reply to an id. The destructor checks the child's stderr
 * for sanitizer reports.
 */
#include "support/protocol_session.h"

#include <gtest/gtest.h>

namespace zarn::test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each marker found in the child's stderr fails the test, and the whole stderr is printed with it.
Session::~Session() {
    const std::string err = child_.stderrText();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

long Session::post(json request, std::span<const std::uint8_t> payload) {
    // Overwrites any id the caller set.
    request["id"] = ++nextId_;
    child_.send(request, payload);
    return nextId_;
}

// All frames go out in one write, each with an empty payload. Requests are copied, so the caller's
// objects keep no id.
std::vector<long> Session::postBatch(const std::vector<json>& requests) {
    std::vector<long> ids;
    std::vector<std::uint8_t> bytes;
    for (json request : requests) {
        request["id"] = ++nextId_;
        ids.push_back(nextId_);
        const std::vector<std::uint8_t> frame = host::encodeFrame(request.dump(), {});
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    child_.write(bytes);
    return ids;
}

json Session::reply(long id, std::chrono::milliseconds timeout) {
    // Searches from frame 0, so a reply already read while looking for an event is still found;
    // replyIndex_ remembers where it was.
    const long at = find(replyTo(id), 0, timeout);
    // A JSON null means no reply came in time.
    if (at < 0) return nullptr;
    replyIndex_ = static_cast<std::size_t>(at);
    return frames_[replyIndex_].header;
}

json Session::call(json request, std::span<const std::uint8_t> payload, std::chrono::milliseconds timeout) {
    return reply(post(std::move(request), payload), timeout);
}

// One deadline covers every read the search makes. Returns -1 on timeout or when the child has no
// more frames.
long Session::find(const Pred& pred, std::size_t from, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (std::size_t i = from;; ++i) {
        while (i >= frames_.size()) {
            if (!readOne(deadline)) return -1;
        }
        if (pred(frames_[i].header)) return static_cast<long>(i);
    }
}

void Session::drain(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    // Keeps reading until a read times out or fails, so all frames that arrive within `duration`
    // are recorded.
    while (readOne(deadline)) {
    }
}

bool Session::readOne(Clock::time_point deadline) {
    // Truncated to whole milliseconds, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto frame = child_.readFrame(left);
    if (!frame) return false;
    Received r;
    // Parsed without exceptions: a malformed header becomes a discarded value, which is not an
    // object, so no predicate here matches it.
    r.header = json::parse(frame->header, nullptr, false);
    r.payload = std::move(frame->payload);
    r.at = Clock::now();
    frames_.push_back(std::move(r));
    return true;
}

Session::Pred Session::ev(const std::string& name, const std::string& engine) {
    return [name, engine](const json& h) {
        // An empty `engine` matches an event from any engine.
        return h.is_object() && h.value("ev", "") == name && (engine.empty() || h.value("engine", "") == engine);
    };
}

Session::Pred Session::replyTo(long id) {
    // Matching the id is not enough: the frame must also carry "ok".
    return [id](const json& h) { return h.is_object() && h.contains("ok") && h.value("id", json()) == json(id); };
}

}  // namespace zarn::test
