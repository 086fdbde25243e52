#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

namespace kb {

// A one-time signal that any number of coroutines can wait for, before or after it completes.
class Completion : public QObject {
    Q_OBJECT

public:
    bool isComplete() const { return _complete; }
    void complete();
    // The caller keeps the object alive while it waits.
    QCoro::Task<> wait();

signals:
    void completed();

private:
    bool _complete = false;
};

} // namespace kb
