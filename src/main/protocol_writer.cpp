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
constexpr int kChannelWaitMs = 20;
// A pipe with a free page but not enough of them for the next frame is looked at again
// this often: the parent reads, so the room comes soon.
constexpr auto kRoomRecheck = std::chrono::microseconds(250);

// Waits up to kChannelWaitMs for the channel to take at least one byte. True also when the
// write will report a broken channel.
bool writable(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kChannelWaitMs);
    if (ready < 0) return errno != EINTR;
    return ready > 0;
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
    thread_ = std::thread([this] { run(); });
}

ProtocolWriter::~ProtocolWriter() { finish(); }

void ProtocolWriter::send(std::vector<std::uint8_t> frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (controlBytes_ >= kControlBacklogBytes && !quit_.load() && !stopping_)
        room_.wait_for(lock, std::chrono::milliseconds(kChannelWaitMs));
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
    // writer thread's wake-up; it never waits for room. The rest is the writer thread's.
    if (!writing_) (void)writeRound(lock, false);
    const bool more = !items_.empty() && !writing_;
    lock.unlock();
    if (more) work_.notify_one();
}

void ProtocolWriter::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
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
    quit_.exchange(true);
    room_.notify_all();
}

ProtocolWriter::Round ProtocolWriter::writeRound(std::unique_lock<std::mutex>& lock, bool mayWait) {
    Round round;
    round.fd = g_protoFd;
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

    if (round.fd != channel_.fd) describe(channel_, round.fd);
    round.pipe = channel_.kind == ChannelKind::Pipe;
    std::size_t count = 0;   // iovecs to write whole
    std::size_t piece = 0;   // or: this many bytes of the first
    if (channel_.kind == ChannelKind::Free) {
        count = iov_.size();
    } else if (round.pipe && !started) {
        int unread = 0;
        if (::ioctl(round.fd, FIONREAD, &unread) != 0) unread = 0;
        const std::size_t free = channel_.room->freePages(static_cast<std::size_t>(std::max(unread, 0)));
        std::size_t bytes = 0;
        while (count < iov_.size() && channel_.room->pagesFor(bytes + iov_[count].iov_len) <= free)
            bytes += iov_[count++].iov_len;
        // A frame larger than the whole pipe can only go in pieces.
        if (mayWait && count == 0 && channel_.room->pagesFor(iov_[0].iov_len) > channel_.room->pages() && unread == 0)
            piece = std::min(kWritePiece, iov_[0].iov_len);
    } else if (mayWait && writable(round.fd)) {
        piece = std::min(kWritePiece, iov_[0].iov_len);
    }

    ssize_t wrote = 0;
    if (count > 0) {
        wrote = ::writev(round.fd, iov_.data(), static_cast<int>(count));
    } else if (piece > 0) {
        wrote = ::write(round.fd, iov_[0].iov_base, piece);
    } else {
        lock.lock();
        writing_ = false;
        return round;   // no room yet
    }
    round.progressed = true;
    if (wrote <= 0) {   // no retry, also not after an interrupted call
        giveUp("stdout closed -- exiting", lock);
        writing_ = false;
        return round;
    }
    if (channel_.room) channel_.room->wrote(static_cast<std::size_t>(wrote));
    lock.lock();
    writing_ = false;
    progressAt_ = Clock::now();
    consumedLocked(static_cast<std::size_t>(wrote));
    room_.notify_all();
    return round;
}

// The writer thread: writes what the senders left, and waits for room while the parent
// does not read, holding nobody. Once the parent has asked to end (or the run ends) and
// the channel has taken nothing for kUnreadLimit, it gives up.
void ProtocolWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !writing_ && (!items_.empty() || stopping_); });
        if (items_.empty()) return;   // stopping, and everything is written
        const Round round = writeRound(lock, true);
        if (round.progressed) continue;
        // No room yet. A pipe with no free page at all wakes the poll when the parent
        // reads; with some pages free, look again shortly.
        lock.unlock();
        if (round.pipe && writable(round.fd)) std::this_thread::sleep_for(kRoomRecheck);
        const auto now = Clock::now();
        lock.lock();
        if (!ending() && !stopping_) {
            progressAt_ = now;   // the parent may read again: keep waiting
        } else if (now - progressAt_ >= kUnreadLimit && !writing_) {   // never under a sender's round
            lock.unlock();
            giveUp("stdout not read at the end -- exiting", lock);
        }
    }
}

}  // namespace zarn
