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
#include <optional>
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

void describe(Channel& channel, int fd) {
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
    lock.unlock();
    work_.notify_one();
}

bool ProtocolWriter::sendChunk(std::vector<std::uint8_t> frame, const std::shared_ptr<Stream>& stream,
                               std::uint32_t audioFrames, bool keep) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_.load() || stopping_) return false;
    if (!keep && stream->queuedFrames >= kStreamBacklogFrames) return false;
    stream->queuedFrames += audioFrames;
    items_.push_back(Item{std::move(frame), stream, audioFrames});
    lock.unlock();
    work_.notify_one();
    return true;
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

// The writer thread. Each round: gather the first frames, find how many of them the channel
// takes now without blocking, write those in one call and take them off the queue. While
// the parent does not read it waits here, holding nobody; once the parent has asked to end
// (or the run ends) and the channel has taken nothing for kUnreadLimit, it gives up.
void ProtocolWriter::run() {
    Channel channel;
    std::vector<iovec> iov;
    auto movedAt = Clock::now();   // last write, or last moment the run was not ending
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !items_.empty() || stopping_; });
        if (items_.empty()) return;   // stopping, and everything is written
        const int fd = g_protoFd;
        iov.clear();
        std::size_t gathered = 0;
        for (std::size_t i = 0; i < items_.size() && iov.size() < kBatchFrames && gathered < kBatchBytes; ++i) {
            const std::size_t skip = i == 0 ? offset_ : 0;
            const std::vector<std::uint8_t>& bytes = items_[i].bytes;
            iov.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()) + skip, bytes.size() - skip});
            gathered += bytes.size() - skip;
        }
        const bool started = offset_ != 0;   // the front frame is partly on the wire
        lock.unlock();   // the items stay: only this thread takes them off

        if (fd != channel.fd) describe(channel, fd);
        std::size_t count = 0;   // iovecs to write whole
        std::size_t piece = 0;   // or: this many bytes of the first
        if (channel.kind == ChannelKind::Free) {
            count = iov.size();
        } else if (channel.kind == ChannelKind::Pipe && !started) {
            int unread = 0;
            if (::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
            const std::size_t free = channel.room->freePages(static_cast<std::size_t>(std::max(unread, 0)));
            std::size_t bytes = 0;
            while (count < iov.size() && channel.room->pagesFor(bytes + iov[count].iov_len) <= free)
                bytes += iov[count++].iov_len;
            // A frame larger than the whole pipe can only go in pieces.
            if (count == 0 && channel.room->pagesFor(iov[0].iov_len) > channel.room->pages() && unread == 0)
                piece = std::min(kWritePiece, iov[0].iov_len);
        } else if (writable(fd)) {
            piece = std::min(kWritePiece, iov[0].iov_len);
        }

        ssize_t wrote = 0;
        if (count > 0) {
            wrote = ::writev(fd, iov.data(), static_cast<int>(count));
        } else if (piece > 0) {
            wrote = ::write(fd, iov[0].iov_base, piece);
        } else {
            // No room yet. A pipe with no free page at all wakes the poll when the parent
            // reads; with some pages free, look again shortly.
            if (channel.kind == ChannelKind::Pipe && writable(fd)) std::this_thread::sleep_for(kRoomRecheck);
            const auto now = Clock::now();
            lock.lock();
            if (!ending() && !stopping_) {
                movedAt = now;   // the parent may read again: keep waiting
            } else if (now - movedAt >= kUnreadLimit) {
                lock.unlock();
                giveUp("stdout not read at the end -- exiting", lock);
            }
            continue;
        }
        if (wrote <= 0) {   // no retry, also not after an interrupted call
            giveUp("stdout closed -- exiting", lock);
            continue;
        }
        if (channel.room) channel.room->wrote(static_cast<std::size_t>(wrote));
        movedAt = Clock::now();
        lock.lock();
        consumedLocked(static_cast<std::size_t>(wrote));
        room_.notify_all();
    }
}

}  // namespace zarn
