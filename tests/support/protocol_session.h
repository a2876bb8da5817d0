#pragma once
// The parent's side of a conversation with the real binary: requests with fresh ids, and
// every frame the child sends kept in arrival order (replies, events, "pos", "pcm"), so a
// test can ask what came, in which order and when.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace zarn::test {

struct Received {
    nlohmann::json header;
    std::vector<std::uint8_t> payload;
    std::chrono::steady_clock::time_point at;   // when the test read it
};

class Session {
public:
    using Pred = std::function<bool(const nlohmann::json&)>;

    explicit Session(ChildProcess& child) : child_(child) {}
    // Records a test failure when the child's log holds a sanitizer report.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends `request` with a fresh numeric "id" and returns that id.
    long post(nlohmann::json request, std::span<const std::uint8_t> payload = {});
    // Sends every request (no payloads), each with a fresh "id", in one write, as a parent
    // does that sends a burst: the child reads them as one batch. Returns the ids in order.
    std::vector<long> postBatch(const std::vector<nlohmann::json>& requests);
    // The reply to `id` (null JSON on timeout); replyIndex() is then its place in frames().
    nlohmann::json reply(long id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // post() then reply().
    nlohmann::json call(nlohmann::json request, std::span<const std::uint8_t> payload = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Index of the first frame at or after `from` whose header matches, reading on until the
    // timeout; -1 when none came.
    long find(const Pred& pred, std::size_t from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads everything that arrives for `duration`.
    void drain(std::chrono::milliseconds duration);

    [[nodiscard]] const std::vector<Received>& frames() const { return frames_; }
    [[nodiscard]] std::size_t replyIndex() const { return replyIndex_; }
    ChildProcess& child() { return child_; }

    // Matchers.
    static Pred ev(const std::string& name, const std::string& engine = "");
    static Pred replyTo(long id);

private:
    bool readOne(std::chrono::steady_clock::time_point deadline);
    ChildProcess& child_;
    std::vector<Received> frames_;
    long nextId_ = 0;
    std::size_t replyIndex_ = 0;
};

}  // namespace zarn::test
