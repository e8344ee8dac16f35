// The tray where there is no menu bar: no icon is shown and no entry is ever
// clicked. Run keeps the calling thread until SIGTERM or SIGINT arrives or
// Quit is called, then runs the exit callback. Signals reach Run through a
// self-pipe: the handler only writes one byte, whichever thread it runs on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Tray.h"

namespace platform {

namespace {

// Write end of the self-pipe of the running loop, or -1.
std::atomic<int> gWakeFd{-1};

extern "C" void WakeOnSignal(int) {
    int saved = errno;
    int fd = gWakeFd.load();
    if (fd >= 0) {
        char c = 's';
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    }
    errno = saved;
}

class HeadlessTray final : public ITray {
public:
    void Run(std::function<void()> ready, std::function<void()> onExit) override {
        int fds[2];
        if (::pipe(fds) != 0) return;
        for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        {
            std::lock_guard lk(mu_);
            wakeFd_ = fds[1];
        }
        gWakeFd.store(fds[1]);

        struct sigaction sa {};
        sa.sa_handler = WakeOnSignal;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: the read below returns (EINTR) and its loop reads
        // again, so the wake-up arrives even where the handler runs only once
        // the interrupted call has returned (as under ThreadSanitizer).
        sa.sa_flags = 0;
        struct sigaction oldTerm {}, oldInt {};
        ::sigaction(SIGTERM, &sa, &oldTerm);
        ::sigaction(SIGINT, &sa, &oldInt);
        // The loop's thread must see the signals even if it was started with them blocked.
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGTERM);
        sigaddset(&both, SIGINT);
        sigset_t oldMask;
        pthread_sigmask(SIG_UNBLOCK, &both, &oldMask);

        if (quitEarly_.load()) WakeOnSignal(0);
        std::thread readyTask([r = std::move(ready)] {
            if (r) r();
        });

        char c = 0;
        while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }

        ::sigaction(SIGTERM, &oldTerm, nullptr);
        ::sigaction(SIGINT, &oldInt, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        gWakeFd.store(-1);
        {
            std::lock_guard lk(mu_);
            wakeFd_ = -1;
        }
        ::close(fds[1]);
        ::close(fds[0]);

        if (onExit) onExit();
        readyTask.join();
    }

    void SetTemplateIcon(std::span<const std::uint8_t> templateBytes, std::span<const std::uint8_t>) override {
        std::lock_guard lk(mu_);
        icon_.assign(templateBytes.begin(), templateBytes.end());
    }
    void SetTitle(std::string_view title) override {
        std::lock_guard lk(mu_);
        title_ = title;
    }
    void SetTooltip(std::string_view tooltip) override {
        std::lock_guard lk(mu_);
        tooltip_ = tooltip;
    }
    std::shared_ptr<MenuItem> AddMenuItem(std::string_view title, std::string_view tooltip) override {
        auto item = std::make_shared<MenuItem>(std::string(title), std::string(tooltip));
        std::lock_guard lk(mu_);
        items_.push_back(item);
        return item;
    }
    void Quit() override {
        std::lock_guard lk(mu_);
        if (wakeFd_ < 0) {
            quitEarly_.store(true);
            return;
        }
        char c = 'q';
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &c, 1);
    }

private:
    std::mutex mu_;  // guards the fields below
    int wakeFd_ = -1;
    std::atomic<bool> quitEarly_{false};
    std::vector<std::uint8_t> icon_;
    std::string title_;
    std::string tooltip_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace

std::shared_ptr<ITray> NewTray() { return std::make_shared<HeadlessTray>(); }

}  // namespace platform
