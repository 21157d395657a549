#include "platform/posix/profile/own_names.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/posix/profile/file_bytes.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/renames.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/write_all.h"

namespace {

constexpr char random_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t random_length = 6;
constexpr char temporary_suffix[] = ".tmp";
constexpr char program_part[] = ".orthoshim-init-";
constexpr char link_part[] = "link-";
// NAME_MAX less the program's part, the random letters, the suffix and the leading dot.
constexpr std::size_t max_temporary_stem =
    255 - 1 - (sizeof program_part - 1) - random_length - (sizeof temporary_suffix - 1);
constexpr char guard_part[] = "guard-";
constexpr std::size_t digest_length = 32;
constexpr std::size_t max_guard_stem =
    255 - 1 - (sizeof program_part - 1) - (sizeof guard_part - 1) - random_length - 1 - digest_length;
constexpr std::size_t max_recovery_stem = 255 - 26;  // ".kept-" + 16 bytes of time + "-" + 3 digits

// Random bytes, drawn from the kernel a block at a time, enough for a run's names in one call
// (arc4random_buf asks the kernel at every call); plain data, constant-initialized. A name's
// letters need only be unforeseeable to others: a block shared by a forked child could only give
// it a name already taken, which it is refused and draws again.
unsigned char random_block[256];
std::size_t random_used = sizeof random_block;

unsigned char random_byte() {
    if (random_used == sizeof random_block) {
        arc4random_buf(random_block, sizeof random_block);
        random_used = 0;
    }
    return random_block[random_used++];
}

}  // namespace

std::string random_letters() {
    // Each letter from a byte below the largest multiple of the alphabet's size, so every letter
    // is as likely.
    constexpr unsigned alphabet = sizeof random_alphabet - 1;
    constexpr unsigned below = 256 / alphabet * alphabet;
    std::string letters;
    while (letters.size() < random_length) {
        const unsigned char byte = random_byte();
        if (byte < below) letters += random_alphabet[byte % alphabet];
    }
    return letters;
}

std::string temporary_stem(const std::string& name) { return "." + name.substr(0, max_temporary_stem) + program_part; }

std::string private_name_stem(const std::string& name) { return temporary_stem(name) + link_part; }

std::string guard_stem(const std::string& name) {
    return "." + name.substr(0, max_guard_stem) + program_part + guard_part;
}

std::string random_guard_name(const std::string& name, const std::string& digest) {
    return guard_stem(name) + random_letters() + "-" + digest;
}

std::string guard_digest(const char* entry, const std::string& name) {
    const std::string stem = guard_stem(name);
    const std::string whole = entry;
    const std::size_t digest_at = stem.size() + random_length + 1;
    if (whole.size() != digest_at + digest_length || whole.compare(0, stem.size(), stem) != 0 ||
        whole[digest_at - 1] != '-') {
        return "";
    }
    for (std::size_t at = stem.size(); at < digest_at - 1; ++at) {
        if (std::strchr(random_alphabet, whole[at]) == nullptr) return "";
    }
    const std::string digest = whole.substr(digest_at);
    return digest.find_first_not_of("0123456789abcdef") == std::string::npos ? digest : "";
}

std::string turn_name(const std::string& name) { return temporary_stem(name) + "turn"; }

std::string random_temporary_name(const std::string& stem) { return stem + random_letters() + temporary_suffix; }

bool is_random_name(const char* entry, const std::string& stem, const char* suffix) {
    const std::size_t length = std::strlen(entry);
    const std::size_t suffix_length = std::strlen(suffix);
    if (length != stem.size() + random_length + suffix_length ||
        stem.compare(0, stem.size(), entry, stem.size()) != 0 ||
        std::strcmp(entry + length - suffix_length, suffix) != 0) {
        return false;
    }
    for (const char* c = entry + stem.size(); c != entry + length - suffix_length; ++c) {
        if (std::strchr(random_alphabet, *c) == nullptr) return false;
    }
    return true;
}

bool is_temporary_name(const char* entry, const std::string& stem) {
    return is_random_name(entry, stem, temporary_suffix);
}

std::string recovery_name(const std::string& name, int attempt) {
    const time_t now = time(nullptr);
    struct tm utc {};
    char stamp[32] = "";
    if (gmtime_r(&now, &utc) != nullptr) std::ignore = strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string kept = name.substr(0, max_recovery_stem) + ".kept-" + stamp;
    if (attempt > 1) kept += "-" + std::to_string(attempt);
    return kept;
}

namespace {

// Where files are sent late the file is refused a move until sent (file_system.h): its bytes are
// copied to a new file at the recovery name, synced, and only then does the file go. A copy cut
// short stays beside the file, which stays too.
bool copy_to_recovery_name(int dir, const std::string& from, const std::string& name) {
    unique_fd source = open_to_read(dir, from.c_str());
    struct stat status {};
    std::string bytes;
    if (!source || fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode) || !read_whole(source.get(), bytes)) {
        return false;
    }
    for (int attempt = 1; attempt <= max_name_tries; ++attempt) {
        const unique_fd copy(openat(dir, recovery_name(name, attempt).c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 0777));
        if (!copy && errno == EEXIST) continue;
        if (!copy || !write_all(copy.get(), bytes.data(), bytes.size()) ||
            (fsync(copy.get()) != 0 && !no_sync_here(errno))) {
            return false;
        }
        source.reset();
        return remove_if_same(dir, from, status);
    }
    return false;
}

}  // namespace

bool keep_under_recovery_name(file_system& fs, int dir, const std::string& from, const std::string& name) {
    if (fs.late_sends) return copy_to_recovery_name(dir, from, name);
    for (int attempt = 1; attempt <= max_name_tries; ++attempt) {
        const outcome moved = rename_without_replacing(fs, dir, from, recovery_name(name, attempt));
        if (moved.is != outcome::changed) return moved.is == outcome::done;
    }
    errno = EEXIST;  // every name taken: nothing to wait for
    return false;
}
