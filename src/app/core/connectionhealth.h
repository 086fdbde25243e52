#pragma once

#include <QObject>
#include <QSet>
#include <QString>

namespace kb {

// Which live streams are currently waiting to reconnect. Several streams share one object; the screens
// show the reconnecting note while any of them is failing.
class ConnectionHealth : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY reconnectingChanged)
public:
    using QObject::QObject;

    bool reconnecting() const { return !_failing.isEmpty(); }
    const QSet<QString> &failingNames() const { return _failing; }

    // Adds the name to the failing set or removes it. Streams with the same name share one entry.
    void mark(const QString &name, bool failing);

signals:
    void reconnectingChanged(bool reconnecting);

private:
    QSet<QString> _failing;
};

} // namespace kb
