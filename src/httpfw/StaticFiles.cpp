// Static files below a path prefix: index file, no listings, no ranges, no
// compression, content type by extension, opened files kept for a while.
// A request never reaches a file outside the root directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

struct CachedFile {
    std::shared_ptr<const std::string> body;
    std::string_view contentType;
    std::chrono::steady_clock::time_point loaded;
};

struct Miss {
    int status;  // 404 or 403
};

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
                c.Res().status = 200;
                c.Res().body.clear();
                c.Res().sharedBody = file->body;
                c.Res().SetHeader("Content-Type", std::string(file->contentType));
                return core::Ok();
            }
        }
        if (opt_.passOnMiss) {
            Response& r = c.Res();
            r.status = 200;
            r.body.clear();
            r.sharedBody.reset();
            std::erase_if(r.headers, [](const auto& h) { return IEquals(h.first, "Content-Type"); });
            return c.Next();
        }
        if (missStatus == 403) return core::Error::Http(403, "Forbidden");
        return core::Error::Http(404, "Cannot " + c.Method() + " " + HtmlEscape(Router::Of(c).rawPath));
    }

private:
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

    std::optional<CachedFile> Find(const std::string& rel, int& missStatus) {
        auto now = std::chrono::steady_clock::now();
        {
            std::shared_lock lk(mu_);
            auto it = cache_.find(rel);
            if (it != cache_.end() && now - it->second.loaded < opt_.cacheFor) return it->second;
        }
        auto loaded = Load(rel, missStatus);
        if (!loaded) return std::nullopt;
        loaded->loaded = now;
        if (opt_.cacheFor.count() > 0) {
            std::unique_lock lk(mu_);
            std::erase_if(cache_, [&](const auto& e) { return now - e.second.loaded >= opt_.cacheFor; });
            cache_[rel] = *loaded;
        }
        return loaded;
    }

    std::optional<CachedFile> Load(const std::string& rel, int& missStatus) const {
        char rootReal[PATH_MAX];
        if (!::realpath(root_.c_str(), rootReal)) return std::nullopt;
        std::string base(rootReal);
        std::string path = base + "/" + rel;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == EACCES) missStatus = 403;
            return std::nullopt;
        }
        if (S_ISDIR(st.st_mode)) {
            if (opt_.index.empty()) {
                missStatus = 403;
                return std::nullopt;
            }
            if (path.back() != '/') path.push_back('/');
            path += opt_.index;
        }
        char real[PATH_MAX];
        if (!::realpath(path.c_str(), real)) {
            if (errno == EACCES) missStatus = 403;
            return std::nullopt;
        }
        std::string_view resolved(real);
        if (base != "/" && (resolved.size() <= base.size() || resolved.substr(0, base.size()) != base ||
                            resolved[base.size()] != '/')) {
            missStatus = 403;
            return std::nullopt;
        }
        // Nor is a file that a link below the root leads to under a dot name.
        if (resolved.find("/.", base == "/" ? 0 : base.size()) != std::string_view::npos) return std::nullopt;
        // Regular files only: opening a FIFO or a device could wait for ever
        // (non-blocking, the open itself cannot), and reading one need not end.
        int fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno == EACCES) missStatus = 403;
            return std::nullopt;
        }
        struct stat fst {};
        if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            ::close(fd);
            return std::nullopt;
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
        ::close(fd);
        body->resize(got);
        CachedFile f;
        f.body = std::move(body);
        f.contentType = ContentTypeFor(path);
        return f;
    }

    std::string prefix_;
    std::string root_;
    StaticOptions opt_;
    std::shared_mutex mu_;
    std::unordered_map<std::string, CachedFile> cache_;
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
    impl_->layers.push_back(std::move(l));
    return *this;
}

}  // namespace httpfw
