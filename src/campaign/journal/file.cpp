// The journal's file (file.h).
#include "campaign/journal/file.h"

#include <endian.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivra::campaign::journal {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFirstSize = kMiB;         // the file's first allocation
constexpr uint64_t kLargestStep = 64 * kMiB;  // growth doubles up to this
constexpr size_t kFallbackBuffer = 64 * 1024;

// Moves in every child a fork makes (pthread_atfork): a file knows it was
// made by another process without asking the kernel at each record.
unsigned fork_generation = 0;
void forked_child() {
    ++fork_generation;
}

uint64_t round_up(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

int write_all_at(int fd, const char *p, size_t n, uint64_t at) {
    while (n) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (w == 0)
            return ENOSPC;
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return 0;
}

// Puts the file made as temp at path, unless something is there already.
int link_into_place(const std::string &temp, const std::string &path) {
    if (::link(temp.c_str(), path.c_str()) == 0)
        return 0;
    int err = errno;
    if (err == EEXIST)
        return err;
#ifdef SYS_renameat2
    // A file system without hard links may still rename without replacing.
    if (::syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(),
                  1 /* NOREPLACE */) == 0)
        return 0;
    if (errno == EEXIST)
        return EEXIST;
#endif
    return err;
}

}  // namespace

std::unique_ptr<JournalFile> JournalFile::create(const std::string &path,
                                                 const std::string &header_line, Sync sync,
                                                 int *err) {
    static bool hooked = false;
    if (!hooked) {
        if (int e = pthread_atfork(nullptr, nullptr, forked_child)) {
            *err = e;
            return nullptr;
        }
        hooked = true;
    }
    if (header_line.size() + 1 > kCommittedAt) {
        *err = ENAMETOOLONG;
        return nullptr;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        *err = EEXIST;
        return nullptr;
    }
    if (errno != ENOENT) {
        *err = errno;
        return nullptr;
    }
    // Each process its own name; one a killed run left behind is not reused.
    static unsigned serial = 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        temp = path + "." + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".tmp";
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            *err = errno;
            return nullptr;
        }
    }
    if (fd < 0) {
        *err = EEXIST;
        return nullptr;
    }
    std::unique_ptr<JournalFile> f(new JournalFile(fd, sync));
    f->generation_ = fork_generation;

    char page[kHeaderPage] = {};
    std::memcpy(page, header_line.data(), header_line.size());
    page[header_line.size()] = '\n';
    int e = 0;
    if (f->map_fresh()) {
        std::memcpy(f->base_, page, kHeaderPage);
        f->committed_ = kHeaderPage;
        f->store_committed();
        if (sync != Sync::None && ::msync(f->base_, kHeaderPage, MS_SYNC) < 0)
            e = errno;
    } else {
        // The fallback: committed length 0, every complete line counts.
        e = write_all_at(fd, page, kHeaderPage, 0);
        f->written_ = f->committed_ = kHeaderPage;
        if (!e && sync != Sync::None && ::fsync(fd) < 0)
            e = errno;
    }
    if (!e)
        e = link_into_place(temp, path);
    ::unlink(temp.c_str());
    if (e) {
        f->generation_ = ~fork_generation;  // nothing to cut: the file is gone
        f->close();
        *err = e;
        return nullptr;
    }
    return f;
}

JournalFile::~JournalFile() {
    close();
}

bool JournalFile::owned() const {
    return generation_ == fork_generation;
}

// Reserves the address range and maps the file's first allocation at its
// start: false (nothing reserved) when that cannot be done.
bool JournalFile::map_fresh() {
    if (sizeof(void *) < 8)
        return false;
    for (size_t gib : {64, 4, 1}) {
        size_t size = gib << 30;
        void *p =
            ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            base_ = static_cast<char *>(p);
            reserved_ = size;
            break;
        }
    }
    if (!base_)
        return false;
    if (::posix_fallocate(fd_, 0, static_cast<off_t>(kFirstSize)) == 0 &&
        ::mmap(base_, kFirstSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0) !=
            MAP_FAILED) {
        mapped_ = kFirstSize;
        return true;
    }
    ::munmap(base_, reserved_);
    base_ = nullptr;
    reserved_ = 0;
    // Whatever the allocation made is let go: the fallback writes from 0.
    if (::ftruncate(fd_, 0) != 0) {
        // the fallback overwrites what it cannot cut
    }
    return false;
}

void JournalFile::store_committed() {
    // One aligned store: a reader after a kill sees the old length or the
    // new one, and the record before it is complete either way.
    __atomic_store_n(reinterpret_cast<uint64_t *>(base_ + kCommittedAt), htole64(committed_),
                     __ATOMIC_RELEASE);
}

int JournalFile::grow(uint64_t need) {
    uint64_t step = mapped_ < kLargestStep ? mapped_ : kLargestStep;
    uint64_t size = round_up(need > mapped_ + step ? need : mapped_ + step, kMiB);
    if (size > reserved_)
        return EFBIG;
    if (int e =
            ::posix_fallocate(fd_, static_cast<off_t>(mapped_), static_cast<off_t>(size - mapped_)))
        return e;
    if (::mmap(base_ + mapped_, size - mapped_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
               static_cast<off_t>(mapped_)) == MAP_FAILED)
        return errno;
    mapped_ = size;
    return 0;
}

int JournalFile::append(const char *p, size_t n) {
    if (fd_ < 0)
        return EBADF;
    if (!mapped()) {
        pending_.append(p, n);
        return pending_.size() >= kFallbackBuffer ? write_buffer(false) : 0;
    }
    if (committed_ + n > mapped_) {
        if (int e = grow(committed_ + n)) {
            close();
            return e;
        }
    }
    std::memcpy(base_ + committed_, p, n);
    committed_ += n;
    store_committed();
    return sync_ == Sync::Always ? sync_mapped() : 0;
}

// msync of what was committed since the last one, and of the header page.
int JournalFile::sync_mapped() {
    long page = ::sysconf(_SC_PAGESIZE);
    uint64_t from = synced_ / static_cast<uint64_t>(page) * static_cast<uint64_t>(page);
    if (committed_ > from &&
        ::msync(base_ + from, static_cast<size_t>(committed_ - from), MS_SYNC) < 0) {
        int e = errno;
        close();
        return e;
    }
    if (::msync(base_, kHeaderPage, MS_SYNC) < 0) {
        int e = errno;
        close();
        return e;
    }
    synced_ = committed_;
    return 0;
}

int JournalFile::write_buffer(bool sync) {
    int e = write_all_at(fd_, pending_.data(), pending_.size(), written_);
    if (!e) {
        written_ += pending_.size();
        committed_ = written_;
        pending_.clear();
        if ((sync || sync_ == Sync::Always) && ::fsync(fd_) < 0)
            e = errno;
    }
    if (e)
        close();
    return e;
}

int JournalFile::commit_point(bool sync) {
    if (fd_ < 0)
        return EBADF;
    if (!mapped())
        return write_buffer(sync);
    return sync ? sync_mapped() : 0;
}

void JournalFile::close() {
    if (fd_ < 0)
        return;
    const bool mine = owned();
    if (mine && !mapped() && !pending_.empty()) {
        if (write_all_at(fd_, pending_.data(), pending_.size(), written_) == 0)
            written_ += pending_.size();
        pending_.clear();
    }
    if (base_)
        ::munmap(base_, reserved_);
    base_ = nullptr;
    // The unused end of the last allocation goes; a forked child leaves the
    // parent's file alone.
    if (mine && mapped_) {
        if (::ftruncate(fd_, static_cast<off_t>(committed_)) == 0 && sync_ != Sync::None)
            ::fsync(fd_);
    }
    mapped_ = 0;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kivra::campaign::journal
