// Internal to the HTTP layer: a socket read that remembers a short read.
//
// Asio tries every read on a socket at once, before it waits for the socket
// to become readable. On a keep-alive connection that try almost always finds
// nothing: the client sends its next request only after it has the answer to
// the last one. So each request costs a second recv that fails with EAGAIN.
//
// On a stream socket a read that returns less than it asked for has emptied
// the socket (epoll(7), "Do I need to continuously read/write a file
// descriptor until EAGAIN when using the EPOLLET flag?"). Asio's reactor
// already keeps such a mark for every descriptor: after an operation that
// reports the socket exhausted, the next one waits for the next readiness
// event instead of trying first, and that event clears the mark. Asio's own
// receive reports only end of stream as exhausted; the read below reports a
// short read too. Everything else (queueing, cancellation on close, the
// handler's executor and memory) is Asio's, as for its own receive.
//
// The operation is built on Asio's reactor types, which are not part of its
// public interface, so it is used only with the epoll reactor of the Boost
// release it was written and tested against; elsewhere ReadSome is Asio's
// async_read_some.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION / 100 == 1081
#define BRIMLET_SHORT_READ_AWARE 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace httpfw {

#if defined(BRIMLET_SHORT_READ_AWARE)

namespace short_read_detail {

namespace ad = boost::asio::detail;

template <class Handler, class IoExecutor>
class RecvOp : public ad::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

    RecvOp(ad::socket_type fd, boost::asio::mutable_buffer buf, Handler& handler, const IoExecutor& ex)
        : ad::reactor_op(boost::system::error_code(), &RecvOp::Perform, &RecvOp::Complete),
          fd_(fd),
          buf_(buf),
          handler_(std::move(handler)),
          work_(handler_, ex) {}

    static status Perform(ad::reactor_op* base) {
        auto* o = static_cast<RecvOp*>(base);
        if (!ad::socket_ops::non_blocking_recv1(o->fd_, o->buf_.data(), o->buf_.size(), 0, true, o->ec_,
                                                o->bytes_transferred_)) {
            return not_done;
        }
        // A failure or the end of the stream also leaves nothing to read now.
        return o->bytes_transferred_ < o->buf_.size() ? done_and_exhausted : done;
    }

    static void Complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<RecvOp*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler is moved out before the operation's memory is freed:
        // it may own that memory.
        ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                              o->bytes_transferred_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    ad::socket_type fd_;
    boost::asio::mutable_buffer buf_;
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

// The socket's reactor state, which basic_socket keeps to its subclasses.
template <class Socket>
struct ImplOf : Socket {
    static auto& Get(Socket& s) { return (s.*(&ImplOf::impl_)).get_implementation(); }
};

}  // namespace short_read_detail

// Reads what a socket holds into `buf` (not empty) and calls
// handler(error_code, bytes) on the socket's executor, as async_read_some
// does. One reader serves the sockets of one io_context.
class ShortReadAwareReader {
public:
    explicit ShortReadAwareReader(boost::asio::io_context& ctx)
        : reactor_(boost::asio::use_service<short_read_detail::ad::reactor>(ctx)) {}

    template <class Socket, class Handler>
    void ReadSome(Socket& s, boost::asio::mutable_buffer buf, Handler&& handler) {
        namespace ad = short_read_detail::ad;
        using H = std::decay_t<Handler>;
        using IoExecutor = typename Socket::executor_type;
        static_assert(std::is_same_v<IoExecutor, boost::asio::io_context::executor_type>);
        using Op = short_read_detail::RecvOp<H, IoExecutor>;

        auto& impl = short_read_detail::ImplOf<Socket>::Get(s);
        H h(std::forward<Handler>(handler));
        typename Op::ptr p = {std::addressof(h), Op::ptr::allocate(h), nullptr};
        p.p = new (p.v) Op(impl.socket_, buf, h, s.get_executor());
        if ((impl.state_ & ad::socket_ops::non_blocking) ||
            ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
            reactor_.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
        } else {
            reactor_.post_immediate_completion(p.p, false);
        }
        p.v = p.p = nullptr;
    }

private:
    short_read_detail::ad::reactor& reactor_;
};

#else

class ShortReadAwareReader {
public:
    explicit ShortReadAwareReader(boost::asio::io_context&) {}

    template <class Socket, class Handler>
    void ReadSome(Socket& s, boost::asio::mutable_buffer buf, Handler&& handler) {
        s.async_read_some(buf, std::forward<Handler>(handler));
    }
};

#endif

}  // namespace httpfw
