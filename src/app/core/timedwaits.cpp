#include "app/core/timedwaits.h"

#include <QTimer>
#include <algorithm>
#include <coroutine>

namespace kb {

class TimedWaits::Waiter {
public:
    Waiter(TimedWaits *waits, std::chrono::milliseconds delay) : _waits(waits), _delay(delay) {}
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    bool await_ready() const noexcept { return _delay.count() <= 0; }
    void await_suspend(std::coroutine_handle<> waiting) {
        _waiting = waiting;
        _elapsed = false;
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            _waits->_forget(this);
            _elapsed = true;
            _waiting.resume();
        });
        _waits->_waiting.push_back(this);
        _timer.start(_delay);
    }
    bool await_resume() const noexcept { return _elapsed; }

    // Ends the wait early; called by the waits after they have let go of this waiter.
    void end() {
        _timer.stop();
        _waiting.resume();
    }

private:
    TimedWaits *_waits;
    std::chrono::milliseconds _delay;
    QTimer _timer;
    std::coroutine_handle<> _waiting;
    bool _elapsed = true; // a wait of no time is over at once
};

namespace {

// The awaiter the coroutine holds: QCoro and the compiler may copy it, so the waiter it drives stays
// where it is.
template <typename Waiter> struct Awaiting {
    Waiter *waiter;
    bool await_ready() const noexcept { return waiter->await_ready(); }
    void await_suspend(std::coroutine_handle<> waiting) { waiter->await_suspend(waiting); }
    bool await_resume() const noexcept { return waiter->await_resume(); }
};

} // namespace

TimedWaits::~TimedWaits() {
    endAll();
}

QCoro::Task<bool> TimedWaits::wait(std::chrono::milliseconds delay) {
    Waiter waiter(this, delay);
    const bool elapsed = co_await Awaiting<Waiter>{&waiter};
    co_return elapsed;
}

void TimedWaits::endAll() {
    // One at a time: a coroutine that goes on may itself end or start waits here.
    while (!_waiting.empty()) {
        Waiter *waiter = _waiting.back();
        _waiting.pop_back();
        waiter->end();
    }
}

void TimedWaits::_forget(Waiter *waiter) {
    _waiting.erase(std::remove(_waiting.begin(), _waiting.end(), waiter), _waiting.end());
}

} // namespace kb
