#pragma once

#include "app/core/connectionhealth.h"
#include "app/core/logfn.h"
#include "app/core/stream.h"
#include "app/core/timedwaits.h"

#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb {

// Opens a new underlying stream; it may fail by throwing.
using StreamFactory = std::function<QCoro::Task<std::unique_ptr<Stream>>()>;
// Waits the given time. Replaceable so that tests need not wait for real.
using DelayFn = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

// Keeps a live stream going across failures: when the underlying stream cannot be opened, fails or ends,
// it logs, marks its name as failing in the health object, waits 2, 5, 10 and then 30 seconds, and opens
// a new one. Its listener sees only values; it never fails and never ends by itself.
class ResilientStream final : public Stream {
    Q_OBJECT
public:
    ResilientStream(StreamFactory create, ConnectionHealth *health, LogFn log, QString name,
                    DelayFn delay = {});
    ~ResilientStream() override;

    void start() override;
    void stop() override;

    const QString &name() const { return _name; }

    static std::chrono::milliseconds retryDelay(int attempt);

private:
    struct Created {
        std::unique_ptr<Stream> stream;
        QString error;
    };
    static QCoro::Task<Created> _guardedCreate(StreamFactory create);

    void _runTry();
    void _onCreated(quint64 tryId, Created created);
    void _endTry(quint64 tryId);
    QCoro::Task<bool> _waitBeforeRetry(std::chrono::milliseconds delay);
    void _dropCurrent();
    void _log(const QString &status, const std::optional<QString> &error) const;

    StreamFactory _create;
    QPointer<ConnectionHealth> _health;
    LogFn _logFn;
    QString _name;
    DelayFn _delay; // when empty, a timed wait that stop() ends

    bool _started = false;
    bool _cancelled = false;
    int _attempt = 0;
    quint64 _try = 0;      // id of the current try; results of older tries are dropped
    bool _tryOpen = false; // the current try has not ended yet
    std::unique_ptr<Stream> _current;
    TimedWaits _retryWaits;
};

// The stream of the live lists: create is called on start and at every reopen.
std::unique_ptr<ResilientStream> resilientStream(StreamFactory create, ConnectionHealth *health, LogFn log,
                                                 QString name, DelayFn delay = {});

} // namespace kb
