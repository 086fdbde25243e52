#include "supabase/replywait.h"

#include <QNetworkReply>
#include <coroutine>

namespace kb::supabase {

namespace {

class ReplySettled {
public:
    explicit ReplySettled(QNetworkReply *reply) : _reply(reply) {}
    ReplySettled(const ReplySettled &) = delete;
    ReplySettled &operator=(const ReplySettled &) = delete;
    ~ReplySettled() { _disconnect(); }

    bool await_ready() const noexcept { return _reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        _waiting = waiting;
        // The answer is taken up in a later turn of the event loop, as QCoro does, so the reply is never
        // deleted inside its own signal. A reply destroyed meanwhile drops that call with its other events.
        _finished = QObject::connect(
            _reply, &QNetworkReply::finished, _reply, [this] { _resume(); }, Qt::QueuedConnection);
        _destroyed = QObject::connect(_reply, &QObject::destroyed, [this] {
            _gone = true;
            _resume();
        });
    }
    bool await_resume() const noexcept { return !_gone; }

private:
    void _disconnect() {
        QObject::disconnect(_finished);
        QObject::disconnect(_destroyed);
    }
    void _resume() {
        _disconnect();
        _waiting.resume();
    }

    QNetworkReply *_reply;
    std::coroutine_handle<> _waiting;
    QMetaObject::Connection _finished;
    QMetaObject::Connection _destroyed;
    bool _gone = false;
};

// The awaiter the coroutine holds: QCoro and the compiler may copy it, so the state it drives stays
// where it is.
struct Awaiting {
    ReplySettled *settled;
    bool await_ready() const noexcept { return settled->await_ready(); }
    void await_suspend(std::coroutine_handle<> waiting) { settled->await_suspend(waiting); }
    bool await_resume() const noexcept { return settled->await_resume(); }
};

} // namespace

QCoro::Task<bool> replyFinished(QNetworkReply *reply) {
    ReplySettled settled(reply);
    const bool finished = co_await Awaiting{&settled};
    co_return finished;
}

} // namespace kb::supabase
