#pragma once

#include <QObject>
#include <QVariant>

namespace kb {

// A live sequence of values. Listening is connecting to the signals and calling start(); cancelling is
// stop() or destroying the object. After stop() nothing more is emitted.
class Stream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Begins delivering. A stream is listened to once; later calls do nothing.
    virtual void start() = 0;
    // Stops delivering and releases what the stream holds open. Calling it again does nothing.
    virtual void stop() = 0;

signals:
    void value(const QVariant &value);
    // The stream failed; it delivers nothing more.
    void error(const QString &message);
    // The stream ended without error; it delivers nothing more.
    void finished();
};

// Connects a typed handler to a stream's values, e.g. onStreamValue<QList<DeviceCommand>>(s, this, f).
template <typename T, typename Handler>
QMetaObject::Connection onStreamValue(Stream *stream, const QObject *context, Handler handler) {
    return QObject::connect(
        stream, &Stream::value, context,
        [handler = std::move(handler)](const QVariant &value) { handler(value.value<T>()); });
}

} // namespace kb
