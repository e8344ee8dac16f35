#include "storage/FileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <system_error>

#include "core/SysError.h"

namespace storage {

namespace {

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file of `path` is named "<path>.<16 hex digits>.tmp".
constexpr std::size_t kTempDigits = 16;
constexpr std::string_view kTempSuffix = ".tmp";

std::string TempNameFor(const std::string& path) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    return path + buf;
}

bool IsTempNameOf(std::string_view name, std::string_view base) {
    if (name.size() != base.size() + 1 + kTempDigits + kTempSuffix.size()) return false;
    if (!name.starts_with(base) || name[base.size()] != '.' || !name.ends_with(kTempSuffix)) return false;
    for (char c : name.substr(base.size() + 1, kTempDigits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A writer holds its temporary file locked from creation until the rename;
// between the two calls that create and lock it, the file is brand new.
constexpr std::chrono::seconds kFreshTempFile{5};

// Removes `file` when no process holds it locked and it is not brand new.
// True when it is a regular file that stays for now (too new, or locked).
bool RemoveIfAbandoned(int dirFd, const char* file) {
    int fd = ::openat(dirFd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool abandoned = regular && std::time(nullptr) - st.st_mtime >= kFreshTempFile.count() &&
                     ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned) ::unlinkat(dirFd, file, 0);
    ::close(fd);
    return regular && !abandoned;
}

core::Error NotRegular(const std::string& path, mode_t mode) {
    if (S_ISDIR(mode)) return core::SysError("read", path, EISDIR);
    return core::Error{"read " + path + ": not a regular file", std::make_error_code(std::errc::invalid_argument)};
}

}  // namespace

core::Result<std::string> ReadWholeFile(const std::string& path) {
    // Looked at before opening, so that no device is ever opened; the
    // opened file is looked at again, as the name may have changed meanwhile.
    // Non-blocking, so that a FIFO cannot hold the open up.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return core::SysError("open", path, errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return NotRegular(path, st.st_mode);
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return core::SysError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxFileBytes) {
            ::close(fd);
            return core::SysError("read", path, EFBIG);
        }
    }
    ::close(fd);
    return out;
}

core::Status ReplaceFile(const std::string& path, std::string_view bytes) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return core::SysError("open", path, EISDIR);
    const std::string tmp = TempNameFor(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return core::SysError("open", path, errno);
    // Held until the file is renamed or removed: a locked temporary file
    // belongs to a save in progress (the lock ends with the process).
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    auto fail = [&](const char* op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return core::SysError(op, path, err);
    };
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Exactly 0600, whatever the umask took from the mode asked for above.
    if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
    if (::fsync(fd) != 0) return fail("sync", errno);
    // Renamed while still open, so that the lock covers the file for as long
    // as it carries the temporary name.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
    if (::close(fd) != 0) return core::SysError("close", path, errno);
    // Make the rename itself durable.
    int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return core::Ok();
}

bool RemoveStaleTempFiles(const std::string& path) {
    const std::string base = BaseOf(path);
    DIR* dir = ::opendir(DirOf(path).c_str());
    if (!dir) return false;
    bool left = false;
    while (const dirent* e = ::readdir(dir)) {
        if (IsTempNameOf(e->d_name, base) && RemoveIfAbandoned(::dirfd(dir), e->d_name)) left = true;
    }
    ::closedir(dir);
    return left;
}

core::Status RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return core::SysError("remove", path, errno);
    return core::Ok();
}

}  // namespace storage
