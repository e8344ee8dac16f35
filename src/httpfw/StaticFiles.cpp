// Static files below a path prefix: index file, no listings, no ranges, no
// compression, content type by extension, validators and 304s, loaded files
// kept while the file stays as it was.
// A request never reaches a file outside the root directory.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>
#include <unordered_map>

#include "httpfw/AppImpl.h"
#include "httpfw/Middleware.h"

namespace httpfw {

namespace {

std::string_view ContentTypeFor(std::string_view file) {
    std::size_t dot = file.rfind('.');
    std::size_t slash = file.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext = ToLower(file.substr(dot + 1));
    static const std::unordered_map<std::string, std::string_view> types{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "text/xml; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    };
    auto it = types.find(ext);
    return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// A file's identity as stat() reports it: any write, replacement or rename
// onto the path changes one of these.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const FileId&) const = default;
};

std::int64_t Nanos(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileId IdOf(const struct stat& st) {
#ifdef __APPLE__
    return {st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtimespec), Nanos(st.st_ctimespec)};
#else
    return {st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
#endif
}

// A file changed within this long of its loading may change again within
// the same tick of the file system's clock, unseen by its times: it is
// loaded anew on every request until it has been still for this long.
constexpr std::int64_t kSettleNs = 1000000000;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    std::string s(Trim(text));
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return ::timegm(&tm);
}

// 64-bit FNV-1a: the strong validator names the bytes themselves.
std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return h;
}

struct CachedFile {
    std::string statPath;  // the path whose stat() must still give `id`
    FileId id;
    bool settled = false;  // unchanged for kSettleNs when loaded
    std::shared_ptr<const std::string> body;
    std::string etag;
    std::time_t mtime = 0;
    std::shared_ptr<const std::string> head200;  // Content-Type and the validators
    std::shared_ptr<const std::string> head304;  // the validators
};

// What one thread has seen change below the roots it serves: an inotify
// instance of the thread's own, watching the directories that lead to the
// files the thread keeps, and the files. Asking is one read that does not
// wait; a change made before the ask has queued its event by then, so the
// request after a change never gets the old bytes. An instance of its own
// and no lock: threads share no counter to ask it.
class ChangeWatch {
public:
    ChangeWatch() = default;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ~ChangeWatch() { Close(); }

    // True when anything watched may have changed since it was first
    // watched; the watch then starts over with nothing watched.
    bool Changed() {
#ifdef __linux__
        if (fd_ < 0) return false;
        alignas(struct inotify_event) char events[4096];
        if (::read(fd_, events, sizeof events) < 0 && errno == EAGAIN) return false;
        Close();  // drops every watch and every event still queued
        return true;
#else
        return false;
#endif
    }

    // Starts watching `path` (a directory, or a file that is not a link);
    // false when it cannot be watched, or not reliably.
    bool Watch(const std::string& path) {
#ifdef __linux__
        if (broken_) return false;
        if (fd_ < 0) {
            fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd_ < 0) {
                broken_ = true;  // no instance to be had (the user's limit): stat() from now on
                return false;
            }
        }
        if (!Local(path)) return false;
        constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;
        return ::inotify_add_watch(fd_, path.c_str(), kChanges | IN_DONT_FOLLOW) >= 0;
#else
        (void)path;
        return false;
#endif
    }

private:
#ifdef __linux__
    // Changes made elsewhere on a network or user-space file system never
    // reach this machine's inotify.
    static bool Local(const std::string& path) {
        struct statfs fs {};
        if (::statfs(path.c_str(), &fs) != 0) return false;
        switch (static_cast<unsigned long>(fs.f_type)) {
            case 0x6969UL:      // NFS
            case 0x517BUL:      // SMB
            case 0xFF534D42UL:  // CIFS
            case 0xFE534D42UL:  // SMB2
            case 0x65735546UL:  // FUSE
            case 0x01021997UL:  // 9P
            case 0x00C36400UL:  // Ceph
            case 0x5346414FUL:  // AFS
                return false;
            default:
                return true;
        }
    }
#endif

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
#ifdef __linux__
    bool broken_ = false;
#endif
};

// The files each thread keeps, by handler, and the watch that says when to
// forget them all. Each kept file is the thread's own handle on a cached
// file, so that serving it counts references on no line of memory that
// another thread writes too.
struct ThreadFiles {
    struct Kept {
        std::weak_ptr<const void> handlerAlive;
        std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files;
    };
    ChangeWatch watch;
    std::unordered_map<std::uint64_t, Kept> byHandler;

    Kept& For(std::uint64_t handler, const std::shared_ptr<const void>& alive) {
        auto it = byHandler.find(handler);
        if (it != byHandler.end()) return it->second;
        // A handler seen for the first time: forget those gone meanwhile.
        std::erase_if(byHandler, [](const auto& kv) { return kv.second.handlerAlive.expired(); });
        Kept& k = byHandler[handler];
        k.handlerAlive = alive;
        return k;
    }
};

// This thread's files. Not a thread_local object: one with a destructor
// registers it on first use under the dynamic loader's lock, which another
// thread holds for milliseconds while it loads a library (libcurl, just
// after start), so the first page would wait for it. A thread key's
// destructor needs no lock.
ThreadFiles& TheseThreadFiles() {
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        ::pthread_key_create(&k, [](void* p) { delete static_cast<ThreadFiles*>(p); });
        return k;
    }();
    thread_local ThreadFiles* mine = nullptr;
    if (!mine) {
        mine = new ThreadFiles;
        ::pthread_setspecific(key, mine);
    }
    return *mine;
}

std::atomic<std::uint64_t> nextHandlerId{1};

// True when an If-None-Match list names `etag` (weak comparison) or is "*".
bool NoneMatchHits(std::string_view list, std::string_view etag) {
    return !AllHeaderItems(list, [&](std::string_view item) {
        if (item == "*") return false;
        if (item.size() > 2 && (item[0] == 'W' || item[0] == 'w') && item[1] == '/') item.remove_prefix(2);
        return item != etag;
    });
}

class StaticHandler {
public:
    StaticHandler(std::string prefix, std::string root, StaticOptions opt)
        : prefix_(std::move(prefix)), root_(std::move(root)), opt_(std::move(opt)) {
        while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
        while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    }

    core::Status Serve(Ctx& c) {
        if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
        int missStatus = 404;
        auto rel = RelativePath(Router::Of(c).rawPath, missStatus);
        if (rel) {
            auto file = Find(*rel, missStatus);
            if (file) {
                Response& r = c.Res();
                r.body.clear();
                if (NotModified(c, *file)) {
                    r.status = 304;
                    r.DropShared();
                    r.presetHeaders = std::shared_ptr<const std::string>(file, file->head304.get());
                    return core::Ok();
                }
                // Every part is held through the one handle the lookup gave.
                r.status = 200;
                r.sharedBody = std::shared_ptr<const std::string>(file, file->body.get());
                r.presetHeaders = std::shared_ptr<const std::string>(file, file->head200.get());
                return core::Ok();
            }
        }
        if (opt_.passOnMiss) {
            Response& r = c.Res();
            r.status = 200;
            r.body.clear();
            r.DropShared();
            std::erase_if(r.headers, [](const auto& h) { return IEquals(h.first, "Content-Type"); });
            return c.Next();
        }
        if (missStatus == 403) return core::Error::Http(403, "Forbidden");
        return core::Error::Http(404, "Cannot " + c.Method() + " " + HtmlEscape(Router::Of(c).rawPath));
    }

private:
    // If-None-Match decides when present; else If-Modified-Since (whole seconds).
    static bool NotModified(const Ctx& c, const CachedFile& f) {
        if (auto inm = c.Header("If-None-Match")) return NoneMatchHits(*inm, f.etag);
        if (auto ims = c.Header("If-Modified-Since")) {
            auto since = ParseHttpDate(*ims);
            return since && f.mtime <= *since;
        }
        return false;
    }

    // The file below the root that the raw request path names, as "a/b.js"
    // ("" for the root itself); nothing for paths that try to leave the root.
    std::optional<std::string> RelativePath(std::string_view raw, int& missStatus) const {
        if (!opt_.singleFile.empty()) return opt_.singleFile;
        if (raw.size() < prefix_.size() || !IEquals(raw.substr(0, prefix_.size()), prefix_)) return std::nullopt;
        std::string_view rest = raw.substr(prefix_.size());
        std::string rel;
        std::size_t i = 0;
        while (i <= rest.size()) {
            std::size_t j = rest.find('/', i);
            if (j == std::string_view::npos) j = rest.size();
            std::string seg = PercentDecode(rest.substr(i, j - i), false);
            i = j + 1;
            if (seg.empty() || seg == ".") continue;
            if (seg == ".." || seg.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
                missStatus = 403;
                return std::nullopt;
            }
            // Dotfiles (.git, .env, editor files) are not part of the app.
            if (seg.front() == '.') return std::nullopt;
            if (!rel.empty()) rel.push_back('/');
            rel += seg;
        }
        return rel;
    }

    // The file as this thread keeps it while nothing has changed below the
    // root since, else as FindChecked finds it.
    std::shared_ptr<const CachedFile> Find(const std::string& rel, int& missStatus) {
        if (!opt_.watchForChanges) return FindChecked(rel, missStatus);
        ThreadFiles& t = TheseThreadFiles();
        if (t.watch.Changed()) t.byHandler.clear();
        auto& kept = t.For(id_, alive_).files;
        if (auto it = kept.find(rel); it != kept.end()) {
            if (it->second) return it->second;
            return FindChecked(rel, missStatus);  // a file that cannot be watched
        }
        // Missing files are not watched: a miss costs one check.
        if (!FindChecked(rel, missStatus)) return nullptr;
        if (kept.size() >= kMaxEntries) kept.clear();
        // The watches come first: a change from now on queues its event, and
        // one made before is in what the check after them finds.
        const bool watched = WatchPath(t.watch, rel);
        auto file = FindChecked(rel, missStatus);
        if (!file) return nullptr;
        if (!watched) {
            kept.emplace(rel, nullptr);
            return file;
        }
        auto handle = std::make_shared<const std::shared_ptr<const CachedFile>>(file);
        std::shared_ptr<const CachedFile> own(handle, handle->get());
        kept.emplace(rel, own);
        return own;
    }

    // Watches every directory from the root to the file the path names (the
    // root's index file for a directory) and the file, when none of them is
    // a link: a change to any of them, or to what one holds, is then seen.
    // Files reached through a link are checked on every request instead.
    bool WatchPath(ChangeWatch& watch, const std::string& rel) const {
        char rootReal[PATH_MAX];
        if (!::realpath(root_.c_str(), rootReal)) return false;
        std::string path(rootReal);
        if (!watch.Watch(path)) return false;
        std::size_t i = 0;
        while (i < rel.size()) {
            std::size_t j = rel.find('/', i);
            if (j == std::string::npos) j = rel.size();
            if (path.back() != '/') path.push_back('/');
            path.append(rel, i, j - i);
            if (!watch.Watch(path)) return false;
            i = j + 1;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode) && !opt_.index.empty()) {
            if (path.back() != '/') path.push_back('/');
            path += opt_.index;
            if (!watch.Watch(path)) return false;
        }
        char real[PATH_MAX];
        return ::realpath(path.c_str(), real) && path == real;
    }

    // The cached file while stat() still finds it as it was loaded, else
    // the file loaded anew (and cached).
    std::shared_ptr<const CachedFile> FindChecked(const std::string& rel, int& missStatus) {
        std::shared_ptr<const CachedFile> hit;
        {
            std::shared_lock lk(mu_);
            auto it = cache_.find(rel);
            if (it != cache_.end()) hit = it->second;
        }
        if (hit && hit->settled) {
            struct stat st {};
            if (::stat(hit->statPath.c_str(), &st) == 0 && IdOf(st) == hit->id) return hit;
        }
        auto loaded = Load(rel, missStatus);
        std::unique_lock lk(mu_);
        if (!loaded) {
            cache_.erase(rel);
            return nullptr;
        }
        // Keys are files that exist, so this holds every file of the app;
        // the bound is for a tree far larger than it.
        if (cache_.size() >= kMaxEntries) cache_.clear();
        cache_[rel] = loaded;
        return loaded;
    }

    static constexpr std::size_t kMaxEntries = 4096;

    std::shared_ptr<const CachedFile> Load(const std::string& rel, int& missStatus) const {
        char rootReal[PATH_MAX];
        if (!::realpath(root_.c_str(), rootReal)) return nullptr;
        std::string base(rootReal);
        std::string path = base + "/" + rel;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == EACCES) missStatus = 403;
            return nullptr;
        }
        if (S_ISDIR(st.st_mode)) {
            if (opt_.index.empty()) {
                missStatus = 403;
                return nullptr;
            }
            if (path.back() != '/') path.push_back('/');
            path += opt_.index;
        }
        char real[PATH_MAX];
        if (!::realpath(path.c_str(), real)) {
            if (errno == EACCES) missStatus = 403;
            return nullptr;
        }
        std::string_view resolved(real);
        if (base != "/" && (resolved.size() <= base.size() || resolved.substr(0, base.size()) != base ||
                            resolved[base.size()] != '/')) {
            missStatus = 403;
            return nullptr;
        }
        // Nor is a file that a link below the root leads to under a dot name.
        if (resolved.find("/.", base == "/" ? 0 : base.size()) != std::string_view::npos) return nullptr;
        // Regular files only: opening a FIFO or a device could wait for ever
        // (non-blocking, the open itself cannot), and reading one need not end.
        int fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno == EACCES) missStatus = 403;
            return nullptr;
        }
        struct stat fst {};
        if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            ::close(fd);
            return nullptr;
        }
        auto body = std::make_shared<std::string>();
        body->resize(static_cast<std::size_t>(fst.st_size));
        std::size_t got = 0;
        while (got < body->size()) {
            ssize_t n = ::read(fd, body->data() + got, body->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        struct stat after {};
        bool still = ::fstat(fd, &after) == 0 && IdOf(after) == IdOf(fst);
        ::close(fd);
        body->resize(got);

        auto f = std::make_shared<CachedFile>();
        const std::string_view type = ContentTypeFor(path);
        f->statPath = std::move(path);
        f->id = IdOf(fst);
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        f->settled = still && got == static_cast<std::size_t>(fst.st_size) &&
                     Nanos(now) - f->id.mtimeNs >= kSettleNs;
        f->mtime = static_cast<std::time_t>(f->id.mtimeNs / 1000000000);
        char tag[40];
        std::snprintf(tag, sizeof tag, "\"%016llx-%llx\"", static_cast<unsigned long long>(Fnv1a(*body)),
                      static_cast<unsigned long long>(body->size()));
        f->etag = tag;
        std::string validators = "ETag: " + f->etag + "\r\nLast-Modified: " + HttpDate(f->mtime) +
                                 "\r\nCache-Control: no-cache\r\n";
        f->head304 = std::make_shared<const std::string>(validators);
        f->head200 = std::make_shared<const std::string>("Content-Type: " + std::string(type) +
                                                         "\r\n" + validators);
        f->body = std::move(body);
        return f;
    }

    std::string prefix_;
    std::string root_;
    StaticOptions opt_;
    const std::uint64_t id_ = nextHandlerId.fetch_add(1);
    const std::shared_ptr<const void> alive_ = std::make_shared<int>(0);
    std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const CachedFile>> cache_;
};

}  // namespace

Handler StaticFiles(std::string prefix, std::string root, StaticOptions opt) {
    auto h = std::make_shared<StaticHandler>(std::move(prefix), std::move(root), std::move(opt));
    return [h](Ctx& c) { return h->Serve(c); };
}

App& App::Static(std::string_view prefix, std::string root, StaticOptions opt) {
    auto l = std::make_unique<Layer>();
    l->isRoute = false;
    l->methods = {"GET", "HEAD"};
    l->path = ToLower(prefix);
    while (!l->path.empty() && l->path.back() == '/') l->path.pop_back();
    l->handler = StaticFiles(std::string(prefix), std::move(root), std::move(opt));
    l->blocking = Blocking::Never;
    impl_->AddLayer(std::move(l));
    return *this;
}

}  // namespace httpfw
