#include "app/device/completion.h"

#include <qcoro/qcorosignal.h>

namespace kb {

void Completion::complete() {
    if (_complete)
        return;
    _complete = true;
    emit completed();
}

QCoro::Task<> Completion::wait() {
    if (_complete)
        co_return;
    co_await qCoro(this, &Completion::completed);
}

} // namespace kb
