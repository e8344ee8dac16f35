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
void RemoveIfAbandoned(int dirFd, const char* file) {
    int fd = ::openat(dirFd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    bool abandoned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     std::time(nullptr) - st.st_mtime >= kFreshTempFile.count() &&
                     ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned) ::unlinkat(dirFd, file, 0);
    ::close(fd);
}

}  // namespace

core::Result<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::SysError("open", path, errno);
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
    }
    ::close(fd);
    return out;
}

core::Status ReplaceFile(const std::string& path, std::string_view bytes) {
    mode_t mode = 0600;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return core::SysError("open", path, EISDIR);
        mode = st.st_mode & 07777;
    }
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
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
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

void RemoveStaleTempFiles(const std::string& path) {
    const std::string base = BaseOf(path);
    DIR* dir = ::opendir(DirOf(path).c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        if (IsTempNameOf(e->d_name, base)) RemoveIfAbandoned(::dirfd(dir), e->d_name);
    }
    ::closedir(dir);
}

core::Status RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return core::SysError("remove", path, errno);
    return core::Ok();
}

}  // namespace storage
