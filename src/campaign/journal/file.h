// The journal's file: a header page, then records, each committed as a whole.
//
// The file is mapped shared into a reserved range of addresses and grown in
// big steps with posix_fallocate, so that a full disk is an error at a
// growth and never a fault at a store. Each record is copied into the
// mapping and then the committed length in the header page is moved past
// it: the pages belong to the kernel's page cache, so a process killed at
// any moment leaves every committed record in the file. A clean close cuts
// the file to its committed length.
//
// Where the file cannot be mapped (a file system that refuses it, no room
// for the address range) the records are written with write(), once per
// commit point, and the committed length stays 0: then every complete line
// counts.
//
// No Python code runs here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kivra::campaign::journal {

constexpr size_t kHeaderPage = 4096;
// Where the header page keeps the committed length (little-endian u64).
constexpr size_t kCommittedAt = kHeaderPage - 8;

enum class Sync { None, Task, Always };

class JournalFile {
public:
    // Creates a new file at path holding the header page (header_line and
    // its line break first): nullptr with the error in *err. It is made
    // under a name of its own and linked into place, so that path never
    // exists without its header and nothing already at path (a file, a
    // link, a FIFO) is opened or replaced: that is EEXIST.
    static std::unique_ptr<JournalFile> create(const std::string &path,
                                               const std::string &header_line, Sync sync, int *err);
    ~JournalFile();
    JournalFile(const JournalFile &) = delete;
    JournalFile &operator=(const JournalFile &) = delete;

    // Appends one record (a line): 0, or the error (the file is then closed).
    int append(const char *p, size_t n);
    // What was appended must now be in the file (written, for the fallback)
    // and, with sync, on the disk: 0 or the error (the file is then closed).
    int commit_point(bool sync);
    // Cuts the file to what was committed and lets it go. In a process
    // forked after the file was made it only lets go of its copy: the file
    // is the parent's.
    void close();

    bool is_open() const { return fd_ >= 0; }
    // Whether this process made the file (false in a forked child).
    bool owned() const;
    bool mapped() const { return base_ != nullptr; }
    uint64_t committed() const { return committed_; }

private:
    JournalFile(int fd, Sync sync) : fd_(fd), sync_(sync) {}
    bool map_fresh();
    int grow(uint64_t need);
    int sync_mapped();
    int write_buffer(bool sync);
    void store_committed();

    int fd_;
    Sync sync_;
    unsigned generation_ = 0;  // the fork generation it was made in
    char *base_ = nullptr;     // the reserved range (mapped: the file from offset 0)
    size_t reserved_ = 0;
    uint64_t mapped_ = 0;  // bytes of the file mapped (its allocated size)
    uint64_t committed_ = 0;
    uint64_t synced_ = 0;   // committed bytes known to be on the disk
    std::string pending_;   // the fallback's records not yet written
    uint64_t written_ = 0;  // the fallback's file size
};

}  // namespace kivra::campaign::journal
