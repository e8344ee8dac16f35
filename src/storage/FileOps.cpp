#include "storage/FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

std::string TempNameFor(const std::string& path) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    return path + buf;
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
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return core::SysError("close", path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return core::SysError("rename", path, err);
    }
    // Make the rename itself durable.
    int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return core::Ok();
}

core::Status RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return core::SysError("remove", path, errno);
    return core::Ok();
}

}  // namespace storage
