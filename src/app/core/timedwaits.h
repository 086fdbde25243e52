#pragma once

#include <chrono>
#include <qcoro/qcorotask.h>
#include <vector>

namespace kb {

// The timed waits of one owner, which the owner ends when it stops or goes. A coroutine suspended on a
// timer of its own (QCoro::sleepFor) stays allocated until that timer fires, however long after its
// owner stopped, and for good when the program ends first; one waiting here goes on as soon as its
// owner calls endAll() or destroys this object.
class TimedWaits {
public:
    TimedWaits() = default;
    TimedWaits(const TimedWaits &) = delete;
    TimedWaits &operator=(const TimedWaits &) = delete;
    // Ends the waits still under way.
    ~TimedWaits();

    // Yields true once `delay` has passed; false when it was ended early. The owner has then stopped or
    // is being destroyed: the waiting coroutine touches nothing of it and ends.
    QCoro::Task<bool> wait(std::chrono::milliseconds delay);
    // Ends every wait under way; their coroutines go on inside this call.
    void endAll();
    // Waits under way.
    std::size_t size() const { return _waiting.size(); }

private:
    class Waiter;
    void _forget(Waiter *waiter);

    std::vector<Waiter *> _waiting;
};

} // namespace kb
