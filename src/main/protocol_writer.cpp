#include "main/protocol_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "main/log.h"

namespace zarn {

int g_protoFd = 1;

namespace {

using Clock = std::chrono::steady_clock;

// One write takes at most this many frames or about this many bytes.
constexpr std::size_t kBatchFrames = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;
// A channel whose room cannot be known is written in pieces it takes without blocking.
constexpr std::size_t kWritePiece = PIPE_BUF;
// A writer with frames it cannot write yet looks again at least this often: for the end of
// the run and for a parent that asked to end without reading.
constexpr int kRecheckMs = 20;
// A pipe with room, but not for the next frame, does not say when the parent reads: the
// writer looks again after this pause, doubled at every look that finds no room, up to
// kRecheckMs. The parent reading a frame at a time finds the next one soon; a parent that
// reads nothing costs a few looks a second.
constexpr auto kFirstPause = std::chrono::microseconds(250);
constexpr auto kLongestPause = std::chrono::milliseconds(kRecheckMs);

// True when the channel can take at least one byte now, or the write will report it broken.
bool writableNow(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return errno != EINTR;
    return ready > 0;
}

// A pipe for waking a thread out of poll(): both ends close-on-exec, the write end
// non-blocking (a full pipe has a wake-up in it already), the read end non-blocking for
// draining. False when it cannot be made.
bool makeWakePipe(int& readFd, int& writeFd) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    for (const int fd : fds) {
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    readFd = fds[0];
    writeFd = fds[1];
    return true;
}

}  // namespace

void PipeRoom::wrote(std::size_t bytes) {
    if (bytes == 0) return;
    writes_.push_back(bytes);
    writtenBytes_ += bytes;
    writtenPages_ += pagesFor(bytes);
}

std::size_t PipeRoom::freePages(std::size_t unreadBytes) {
    // Writes whose bytes have all been read hold no page any more.
    while (!writes_.empty() && writtenBytes_ - writes_.front() >= unreadBytes) {
        writtenBytes_ -= writes_.front();
        writtenPages_ -= pagesFor(writes_.front());
        writes_.pop_front();
    }
    std::size_t used = writtenPages_;
    // Bytes that were in the pipe before it was ours: at their worst alignment.
    if (unreadBytes > writtenBytes_) used += pagesFor(unreadBytes - writtenBytes_) + 1;
    return used >= pages_ ? 0 : pages_ - used;
}

void ProtocolWriter::describe(Channel& channel, int fd) {
    channel = Channel{};
    channel.fd = fd;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;   // the write itself reports it
    if (S_ISSOCK(st.st_mode)) {
        channel.kind = ChannelKind::Pieces;
    } else if (S_ISFIFO(st.st_mode)) {
        channel.kind = ChannelKind::Pieces;
#if defined(F_GETPIPE_SZ) && defined(FIONREAD)
        const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
        const long page = ::sysconf(_SC_PAGESIZE);
        if (capacity > 0 && page > 0) {
            channel.kind = ChannelKind::Pipe;
            channel.room.emplace(static_cast<std::size_t>(capacity), static_cast<std::size_t>(page));
        }
#endif
    }
}

ProtocolWriter::ProtocolWriter(std::atomic<bool>& quit, const std::atomic<bool>& closing)
    : quit_(quit), closing_(closing) {
    (void)makeWakePipe(wakeRead_, wakeWrite_);
    describe(channel_, g_protoFd);   // watched from the start for a parent that closes it
    thread_ = std::thread([this] { run(); });
}

ProtocolWriter::~ProtocolWriter() {
    finish();
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void ProtocolWriter::send(std::vector<std::uint8_t> frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (controlBytes_ >= kControlBacklogBytes && !quit_.load() && !stopping_)
        room_.wait_for(lock, std::chrono::milliseconds(kRecheckMs));
    if (quit_.load() || stopping_) return;
    controlBytes_ += frame.size();
    items_.push_back(Item{std::move(frame), nullptr, 0});
    writeNow(lock);
}

bool ProtocolWriter::waitForRoom(const Stream& stream, Clock::time_point until, const std::function<bool()>& letGo) {
    std::unique_lock<std::mutex> lock(mutex_);
    return room_.wait_until(lock, until, [&] {
        return stream.queuedFrames < kStreamBacklogFrames || quit_.load() || stopping_ || letGo();
    });
}

void ProtocolWriter::wakeStreams() {
    // Under the lock: a stream between its look at `letGo` and its wait misses no wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    room_.notify_all();
}

bool ProtocolWriter::sendChunk(std::vector<std::uint8_t> frame, const std::shared_ptr<Stream>& stream,
                               std::uint32_t audioFrames) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_.load() || stopping_) return false;
    stream->queuedFrames += audioFrames;
    items_.push_back(Item{std::move(frame), stream, audioFrames});
    writeNow(lock);
    return true;
}

void ProtocolWriter::writeNow(std::unique_lock<std::mutex>& lock) {
    // Nobody writing: the sender writes what the channel takes at once itself, saving the
    // writer thread's wake-up; it never waits for room. The rest is the writer thread's,
    // which is woken when it waits with nothing to write or when this round wrote (the
    // room it waits for may have come); else it looks again by itself.
    bool wrote = false;
    if (!writing_) wrote = writeRound(lock, false);
    if (!items_.empty() && !writing_ && (idle_ || wrote)) wakeWriterLocked();
    lock.unlock();
}

void ProtocolWriter::wakeWriterLocked() {
    if (wakeSent_ || wakeWrite_ < 0) return;
    const char byte = 1;
    wakeSent_ = ::write(wakeWrite_, &byte, 1) == 1;
}

void ProtocolWriter::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wakeWriterLocked();
    }
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ProtocolWriter::ending() const { return quit_.load() || closing_.load(); }

void ProtocolWriter::dropAllLocked() {
    for (Item& item : items_) {
        if (item.stream) item.stream->queuedFrames -= item.audioFrames;
    }
    items_.clear();
    offset_ = 0;
    controlBytes_ = 0;
}

void ProtocolWriter::dropStreamAudioLocked() {
    // A chunk partly on the wire is finished: the parent never finds half a frame.
    const auto first = items_.begin() + (offset_ != 0 ? 1 : 0);
    const auto kept = std::remove_if(first, items_.end(), [](const Item& item) {
        if (item.stream) item.stream->queuedFrames -= item.audioFrames;
        return item.stream != nullptr;
    });
    items_.erase(kept, items_.end());
    room_.notify_all();
}

void ProtocolWriter::consumedLocked(std::size_t bytes) {
    while (bytes > 0 && !items_.empty()) {
        Item& front = items_.front();
        const std::size_t left = front.bytes.size() - offset_;
        if (bytes < left) {
            offset_ += bytes;
            return;
        }
        bytes -= left;
        if (front.stream) {
            front.stream->queuedFrames -= front.audioFrames;
        } else {
            controlBytes_ -= front.bytes.size();
        }
        items_.pop_front();
        offset_ = 0;
    }
}

void ProtocolWriter::giveUp(const char* why, std::unique_lock<std::mutex>& lock) {
    // The line comes first, as for every end: whoever sees the quit flag finds it logged.
    logf("%s", why);
    lock.lock();
    dropAllLocked();
    gaveUp_ = true;
    quit_.exchange(true);
    room_.notify_all();
}

bool ProtocolWriter::writeRound(std::unique_lock<std::mutex>& lock, bool mayWait) {
    const int fd = g_protoFd;
    writing_ = true;
    iov_.clear();
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < items_.size() && iov_.size() < kBatchFrames && gathered < kBatchBytes; ++i) {
        const std::size_t skip = i == 0 ? offset_ : 0;
        const std::vector<std::uint8_t>& bytes = items_[i].bytes;
        iov_.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()) + skip, bytes.size() - skip});
        gathered += bytes.size() - skip;
    }
    const bool started = offset_ != 0;   // the front frame is partly on the wire
    lock.unlock();   // the items stay: only the writing side takes them off

    if (fd != channel_.fd) describe(channel_, fd);
    std::size_t count = 0;   // iovecs to write whole
    std::size_t piece = 0;   // or: this many bytes of the first
    if (channel_.kind == ChannelKind::Free) {
        count = iov_.size();
    } else if (channel_.kind == ChannelKind::Pipe && !started) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
        const std::size_t free = channel_.room->freePages(static_cast<std::size_t>(std::max(unread, 0)));
        std::size_t bytes = 0;
        while (count < iov_.size() && channel_.room->pagesFor(bytes + iov_[count].iov_len) <= free)
            bytes += iov_[count++].iov_len;
        // A frame larger than the whole pipe can only go in pieces.
        if (mayWait && count == 0 && channel_.room->pagesFor(iov_[0].iov_len) > channel_.room->pages() && unread == 0)
            piece = std::min(kWritePiece, iov_[0].iov_len);
    } else if (mayWait && writableNow(fd)) {
        piece = std::min(kWritePiece, iov_[0].iov_len);
    }

    ssize_t wrote = 0;
    if (count > 0) {
        wrote = ::writev(fd, iov_.data(), static_cast<int>(count));
    } else if (piece > 0) {
        wrote = ::write(fd, iov_[0].iov_base, piece);
    } else {
        lock.lock();
        writing_ = false;
        return false;   // no room yet
    }
    if (wrote <= 0) {   // no retry, also not after an interrupted call
        giveUp("stdout closed -- exiting", lock);
        writing_ = false;
        return true;
    }
    if (channel_.room) channel_.room->wrote(static_cast<std::size_t>(wrote));
    lock.lock();
    writing_ = false;
    progressAt_ = Clock::now();
    consumedLocked(static_cast<std::size_t>(wrote));
    room_.notify_all();
    return true;
}

ProtocolWriter::Woken ProtocolWriter::waitForChannel(std::unique_lock<std::mutex>& lock, const Wait& wait) {
    lock.unlock();
    Woken woken = Woken::Other;
    if (wait.pause.count() > 0) {
        std::this_thread::sleep_for(wait.pause);
    } else {
        pollfd p[2] = {{wakeRead_, POLLIN, 0}, {wait.fd, static_cast<short>(wait.forRoom ? POLLOUT : 0), 0}};
        const int timeoutMs = wakeRead_ < 0 && wait.timeoutMs < 0 ? kRecheckMs : wait.timeoutMs;
        if (::poll(p, 2, timeoutMs) > 0) {
            // A pipe reports a closed reader as POLLERR, a socket or terminal as POLLHUP.
            if ((p[1].revents & POLLNVAL) != 0) {
                woken = Woken::NoChannel;
            } else if ((p[1].revents & (POLLERR | POLLHUP)) != 0) {
                woken = Woken::Closed;
            } else if ((p[1].revents & POLLOUT) != 0) {
                woken = Woken::Room;
            }
        }
    }
    lock.lock();
    if (wakeSent_) {
        char bytes[16];
        while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
        }
        wakeSent_ = false;
    }
    return woken;
}

// The writer thread: writes what the senders left, and waits for room while the parent
// does not read, holding nobody. Once the quit flag is set (or the run ends) it drops the
// stream audio not yet written, and gives up on the rest when the channel takes nothing
// for kUnreadLimit or has not taken it all after kEndLimit; once the parent has asked to
// end, the first of those rules holds too. A channel the parent closed ends the run.
void ProtocolWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> endBy;   // set when the end is first seen
    bool audioDropped = false;
    bool closed = false;             // the parent closed its end: given up on once no sender writes
    int noChannelFd = -1;            // a descriptor that was not open: not watched
    auto pause = kFirstPause;        // before the next look at a pipe with too little room
    bool roomInVain = false;         // the channel said it had room and took nothing
    Woken woken = Woken::Other;
    for (;;) {
        const auto now = Clock::now();
        const bool ended = quit_.load() || stopping_;
        if (ended && !endBy) endBy = now + kEndLimit;
        if (!ending() && !stopping_) progressAt_ = now;   // the parent may read again: keep waiting
        if (ended && !audioDropped && !writing_) {
            dropStreamAudioLocked();
            audioDropped = true;
        }
        if (closed && !writing_ && !gaveUp_) {
            lock.unlock();
            giveUp("stdout closed -- exiting", lock);
        }

        Wait wait;
        if (writing_ || items_.empty()) {
            if (!writing_ && stopping_) return;   // everything is written
            // A sender is writing (it wakes this thread for what it leaves) or nothing is
            // queued: watch the channel for a parent that closes its end, nothing else.
            if (writing_) wait.timeoutMs = closed ? 1 : kRecheckMs;   // closed: until the sender's write fails
        } else if (ending() || stopping_) {
            if (now - progressAt_ >= kUnreadLimit || (endBy && now >= *endBy)) {
                lock.unlock();
                giveUp("stdout not read at the end -- exiting", lock);
                continue;
            }
        }
        if (!writing_ && !items_.empty()) {
            if (writeRound(lock, true)) {
                pause = kFirstPause;
                roomInVain = false;
                continue;
            }
            // No room. A full channel says when it takes bytes again; one with too little
            // room for the next frame says it has room at once, and is looked at after a
            // pause instead.
            if (woken == Woken::Room) roomInVain = true;
            if (roomInVain) {
                if (pause < std::chrono::milliseconds(1)) {
                    wait.pause = pause;
                } else {
                    wait.timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
                }
                pause = std::min<std::chrono::microseconds>(pause * 2, kLongestPause);
            } else {
                wait.forRoom = true;
                wait.timeoutMs = kRecheckMs;
            }
        }
        // The channel watched is the last round's; while a sender's round is under way it
        // is that round's, and this thread looks again shortly.
        wait.fd = gaveUp_ || writing_ || channel_.fd == noChannelFd ? -1 : channel_.fd;
        idle_ = items_.empty() || writing_;
        woken = waitForChannel(lock, wait);
        idle_ = false;
        if (woken == Woken::NoChannel) noChannelFd = wait.fd;
        if (woken == Woken::Closed) closed = true;
    }
}

}  // namespace zarn
