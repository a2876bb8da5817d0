#pragma once
// The one writer of the protocol channel. Senders queue whole frames, which go out in the
// order queued: the sender writes them itself when nobody else is writing and the channel
// takes them at once, and otherwise leaves them to a thread of its own that waits for room.
// No sender waits for another. A network stream with a second of its chunks unread waits
// for the parent to read (waitForRoom), its own thread alone; the control side (replies
// and events) waits only when the parent has left megabytes of them unread. Nothing is
// dropped while the run goes on. Once the quit flag is set (or the writer is finishing),
// stream audio not yet written is dropped: only the replies and events queued before the
// end still go out, so the end never waits for a parent to read seconds of audio.
//
// Whole frames for a parent that stops reading: on a pipe the writer starts a write only
// when the pipe has the pages for all of it (see PipeRoom), so a parent that stops reading
// finds only whole frames, and the end of the run never waits for a half-written one.
//
// Waiting costs nothing: the writer thread sleeps in poll() on the channel and on a pipe
// of its own that senders and finish() write to. A full pipe wakes it when the parent
// reads; a pipe with room, but not for the next frame, is looked at again after a pause
// that doubles up to 20 ms. The same poll reports a parent that closed its end of the
// channel, also while nothing is queued (where poll() reports errors on a descriptor it
// was asked no events of, as Linux does; elsewhere while frames wait for room): that ends
// the run like a failed write.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/uio.h>

namespace zarn {

// Descriptor that frames are written to: a duplicate of the standard output the process
// was started with (descriptor 1 then points at standard error).
extern int g_protoFd;

// Room in a pipe that only this process writes, for writes that must go in whole. Linux
// places each write() of n bytes on at most ceil(n / page) pipe pages (the rest of the
// last page, then whole new pages), and frees a page once all of it has been read; so the
// pages holding unread bytes are at most the pages of the writes that still have unread
// bytes. The writer records its writes here, and asks how many bytes in one write are
// certain to go in without blocking. One thread owns it.
class PipeRoom {
public:
    PipeRoom(std::size_t capacityBytes, std::size_t pageBytes) noexcept
        : pages_(pageBytes == 0 ? 0 : capacityBytes / pageBytes), pageBytes_(pageBytes) {}
    // A write of `bytes` went in.
    void wrote(std::size_t bytes);
    // Pages left free for certain while `unreadBytes` (the pipe's FIONREAD) are unread.
    [[nodiscard]] std::size_t freePages(std::size_t unreadBytes);
    // Pages one write of `bytes` may take.
    [[nodiscard]] std::size_t pagesFor(std::size_t bytes) const noexcept {
        return (bytes + pageBytes_ - 1) / pageBytes_;
    }
    [[nodiscard]] std::size_t pages() const noexcept { return pages_; }

private:
    std::size_t pages_;
    std::size_t pageBytes_;
    std::deque<std::size_t> writes_;   // sizes of the writes that may hold unread bytes, oldest first
    std::size_t writtenBytes_ = 0;     // their sum
    std::size_t writtenPages_ = 0;     // the sum of their pagesFor()
};

class ProtocolWriter {
public:
    using Clock = std::chrono::steady_clock;
    // A network stream's place in the queue, guarded by the writer's lock.
    struct Stream {
        std::uint64_t queuedFrames = 0;   // audio frames of its chunks not yet written
    };

    // A stream with this much of its audio unread waits before it queues more (1 s at
    // 48000 Hz).
    static constexpr std::uint64_t kStreamBacklogFrames = 48000;
    // Replies and events beyond this many unread bytes make their sender wait.
    static constexpr std::size_t kControlBacklogBytes = std::size_t{16} << 20;
    // Once the parent has asked to end, a channel that takes nothing for this long is given up.
    static constexpr std::chrono::milliseconds kUnreadLimit{200};
    // Once the quit flag is set (or the writer finishes), what is still queued after this
    // long is given up, however the parent reads.
    static constexpr std::chrono::milliseconds kEndLimit{500};

    // `quit`: the process's quit flag: once set no frame is queued any more and stream audio
    // not yet written is dropped; the writer sets it when a write fails, when the parent has
    // closed its end, or when the channel is given up. `closing`: the parent has asked to end
    // (read ahead by the input reader). Starts the writer thread, which writes to g_protoFd,
    // read afresh for every write.
    ProtocolWriter(std::atomic<bool>& quit, const std::atomic<bool>& closing);
    ~ProtocolWriter();   // finish(), then closes the wake-up pipe
    ProtocolWriter(const ProtocolWriter&) = delete;
    ProtocolWriter& operator=(const ProtocolWriter&) = delete;

    // Any thread but a stream's: queues a frame of replies or events. Waits only while
    // kControlBacklogBytes of those are unread, until the writer takes some or the quit flag
    // is set. Nothing is queued once the quit flag is set.
    void send(std::vector<std::uint8_t> frame);
    // A stream thread, before sendChunk: waits while `stream` has kStreamBacklogFrames or
    // more unread. True once it has room, or once waiting is pointless: the quit flag is set,
    // the writer is finishing, or `letGo()` (read under the writer's lock) is true. False
    // when `until` passed first. wakeStreams() makes waiting streams look at `letGo` again.
    bool waitForRoom(const Stream& stream, Clock::time_point until, const std::function<bool()>& letGo);
    // Any thread: wakes the streams waiting for room, after something their `letGo` reads
    // has changed.
    void wakeStreams();
    // A stream thread: queues one chunk's frame of `audioFrames` frames, unless the quit flag
    // is set or the writer is finishing. Never waits. False when the chunk was not queued.
    bool sendChunk(std::vector<std::uint8_t> frame, const std::shared_ptr<Stream>& stream,
                   std::uint32_t audioFrames);

    // Drops the stream audio not yet written, writes the replies and events queued (or
    // gives up as the run's end allows), then ends the thread. Nothing is queued afterwards.
    // Idempotent; the thread that owns the writer calls it.
    void finish();

private:
    struct Item {
        std::vector<std::uint8_t> bytes;
        std::shared_ptr<Stream> stream;   // a chunk's stream; null for replies and events
        std::uint32_t audioFrames = 0;
    };

    enum class ChannelKind {
        Pipe,     // room known page by page: whole writes
        Pieces,   // room unknown (a socket, or a pipe where it cannot be read): small pieces
        Free,     // never blocks for long (a file, /dev/null, a terminal): everything at once
    };
    struct Channel {
        int fd = -2;
        ChannelKind kind = ChannelKind::Free;
        std::optional<PipeRoom> room;
    };
    // What the writer thread waits for next, and what ended the wait.
    struct Wait {
        int fd = -1;              // the channel to watch, -1 for none
        bool forRoom = false;     // POLLOUT on the channel; else only its errors
        int timeoutMs = -1;       // -1: until woken
        std::chrono::microseconds pause{0};   // a short sleep in place of the poll
    };
    enum class Woken {
        Other,      // woken, timed out, or slept
        Room,       // the channel can take bytes
        Closed,     // the parent closed its end
        NoChannel,  // the descriptor is not open
    };

    static void describe(Channel& channel, int fd);
    // Under mutex_, nobody writing: writes the first queued frames that the channel takes
    // without blocking, the lock released meanwhile. `mayWait`: the writer thread, which
    // also writes pieces of a frame that can only go in pieces when the channel is
    // writable. True when it wrote (or the write failed), false when there was no room.
    // Returns with the lock held.
    bool writeRound(std::unique_lock<std::mutex>& lock, bool mayWait);
    // A sender, under mutex_, after queueing: a write round unless one is under way; the
    // writer thread is woken for what is left. Returns with the lock released.
    void writeNow(std::unique_lock<std::mutex>& lock);
    void run();
    // Under mutex_: makes the writer thread's poll return.
    void wakeWriterLocked();
    // Writer thread, `lock` held: waits as `wait` says, the lock released meanwhile.
    Woken waitForChannel(std::unique_lock<std::mutex>& lock, const Wait& wait);
    // Under mutex_: forgets every queued frame.
    void dropAllLocked();
    // Under mutex_, nobody writing: forgets the queued stream chunks but one partly written.
    void dropStreamAudioLocked();
    // Under mutex_: takes the first `bytes` written bytes off the queue.
    void consumedLocked(std::size_t bytes);
    [[nodiscard]] bool ending() const;
    // Writer thread, `lock` not held: logs `why`, drops what is queued and sets the quit
    // flag; returns with `lock` held. The channel is not looked at again.
    void giveUp(const char* why, std::unique_lock<std::mutex>& lock);

    std::atomic<bool>& quit_;
    const std::atomic<bool>& closing_;
    std::mutex mutex_;                   // the send lock: guards items_, offset_, controlBytes_,
                                         // stopping_, writing_, progressAt_, idle_, wakeSent_,
                                         // gaveUp_ and every Stream::queuedFrames
    std::condition_variable room_;       // to waiting senders: frames written, the quit flag,
                                         // stopping_, or wakeStreams()
    std::deque<Item> items_;             // oldest first; only the writer takes them off
    std::size_t offset_ = 0;             // bytes of the front item already written
    std::size_t controlBytes_ = 0;       // bytes of replies and events queued
    bool stopping_ = false;
    bool writing_ = false;               // a write round is under way (on any thread)
    Clock::time_point progressAt_ = Clock::now();   // last write, or last moment the run was not ending
    bool idle_ = false;                  // the writer thread waits with nothing it could write
    bool wakeSent_ = false;              // a byte is in the wake-up pipe, unread
    bool gaveUp_ = false;                // the channel failed or was given up: not watched any more
    // The wake-up pipe: senders and finish() write a byte, the writer thread polls the read
    // end (-1 when it could not be made: the writer then looks every 20 ms).
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    // Owned by whoever holds the write round (writing_), handed on through mutex_.
    Channel channel_;
    std::vector<iovec> iov_;
    std::thread thread_;
};

}  // namespace zarn
